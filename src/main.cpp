#include <cstdio>

int main() {
  std::printf("Starting Quorvanta v%s\n", QV_VERSION);
  return 0;
}
