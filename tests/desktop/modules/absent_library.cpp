// A library the tests build and then leave out of every search path.

extern "C" int qv_absent_library_answer() {
  return 42;
}
