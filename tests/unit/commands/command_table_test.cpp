// The commands that run on a connection's io lane never wait on the system: each is run, on a
// set-up application, by a thread whose system calls other than memory management, the clock
// and the waking of other threads are caught by a seccomp filter (trapped, recorded and failed),
// a wait for a lock that does not come free among them (a lock another thread takes for a few
// instructions, as the allocator's, is waited for). Each runs once with no other work under
// way, and again while a
// thread that saves a store (the settings, the preferences, the saved connections) is held in
// the middle of its file write, inside whatever locks it keeps over that write.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "models/connection.hpp"
#include "models/preferences.hpp"
#include "models/settings.hpp"
#include "services/local_servers/port_manager.hpp"
#include "services/local_servers/video_server.hpp"
#include "services/stores/settings_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/ephemeral_port.hpp"
#include "unit/utils/temp_home.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

#if defined(__x86_64__) && defined(SYS_seccomp)

// The system calls a lane may make: memory, the clock, signal returns and the thread's end,
// and of the futex calls only those that wake (an uncontended lock makes none; a wait for a
// lock is caught).
constexpr int kAllowed[] = {
    SYS_brk,
    SYS_mmap,
    SYS_munmap,
    SYS_mremap,
    SYS_madvise,
    SYS_mprotect,
    SYS_clock_gettime,
    SYS_gettimeofday,
    SYS_clock_getres,
    SYS_getpid,
    SYS_gettid,
    SYS_rt_sigreturn,
    SYS_rt_sigprocmask,
    SYS_sched_yield,
    SYS_exit,
    SYS_exit_group,
    SYS_set_robust_list,
    SYS_getrandom,
    SYS_sigaltstack,
};
constexpr unsigned kFutexWakes[] = {FUTEX_WAKE, FUTEX_WAKE_BITSET, FUTEX_WAKE_OP};

std::atomic<int> g_caught[64];
std::atomic<std::size_t> g_count{0};

// A wait for the same lock that has not come free in this long is one for a lock held over
// other work (a held writer's); a shorter one (another thread inside the allocator) goes on.
constexpr std::int64_t kStuckNs = 1'000'000'000;
// Traps on one lock closer than this are one wait, tried again and again: on a loaded machine the
// scheduler may put the waiter aside for tens of milliseconds between two tries, and it is
// still the same wait.
constexpr std::int64_t kRetryNs = 500'000'000;

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A writer held in its save: it waits in its first fsync until released.
constexpr int kMaxWriters = 4;
sem_t g_release;
std::atomic<bool> g_released{true};
std::atomic<int> g_suspended{0};

void release_writers() {
  if (g_released.exchange(true)) return;
  for (int i = 0; i < kMaxWriters; ++i) ::sem_post(&g_release);
}

// The undefined-behaviour checker of the test build, the first time it meets the type of an
// object a virtual call is made on, finds whether the object's memory can be read by writing it
// into a pipe of its own, and dies when that write fails otherwise than on a bad address. A
// pipe made on a guarded thread is these two numbers, which no descriptor has: a write into it
// takes everything and closing it succeeds, none of it recorded (no file or socket is touched).
constexpr long long kPipeEnds[] = {1 << 29, (1 << 29) + 1};

bool pipe_end(long long fd) {
  return fd == kPipeEnds[0] || fd == kPipeEnds[1];
}

void on_sigsys(int, siginfo_t* info, void* context) {
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  auto& rax = regs[REG_RAX];
  if (info->si_syscall == SYS_pipe2 || info->si_syscall == SYS_pipe) {
    int* ends = reinterpret_cast<int*>(regs[REG_RDI]);
    ends[0] = static_cast<int>(kPipeEnds[0]);
    ends[1] = static_cast<int>(kPipeEnds[1]);
    rax = 0;
    return;
  }
  if ((info->si_syscall == SYS_write || info->si_syscall == SYS_close) && pipe_end(regs[REG_RDI])) {
    rax = info->si_syscall == SYS_write ? regs[REG_RDX] : 0;
    return;
  }
  if (info->si_syscall == SYS_fsync || info->si_syscall == SYS_fdatasync) {
    // A writer in the middle of its save: it stays there until released, and its fsync is
    // skipped (the test's files need not reach the disk).
    if (!g_released.load()) {
      g_suspended.fetch_add(1);
      while (!g_released.load()) ::sem_wait(&g_release);
    }
    rax = 0;
    return;
  }
  if (info->si_syscall == SYS_futex) {
    // A wait for a lock: the waiter tries again at once. One that does not come free is
    // recorded, and the writers go on so that it does.
    thread_local std::uintptr_t waited = 0;
    thread_local std::int64_t since = 0;
    thread_local std::int64_t last = 0;
    const auto address = static_cast<std::uintptr_t>(regs[REG_RDI]);
    const std::int64_t now = monotonic_ns();
    if (address != waited || now - last > kRetryNs) {
      waited = address;
      since = now;
    }
    last = now;
    rax = -EAGAIN;
    if (now - since < kStuckNs) return;
    waited = 0;
    const std::size_t n = g_count.fetch_add(1);
    if (n < std::size(g_caught)) g_caught[n].store(SYS_futex);
    release_writers();
    return;
  }
  const std::size_t n = g_count.fetch_add(1);
  if (n < std::size(g_caught)) g_caught[n].store(info->si_syscall);
  // The call is not made; it fails as a refused one would.
  rax = -EPERM;
}

bool install(std::vector<sock_filter>& prog) {
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Installs the lane's filter on the calling thread only (threads it starts inherit it).
bool guard_this_thread() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // futex: allowed only to wake.
  constexpr unsigned char kWakes = std::size(kFutexWakes);
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, kWakes + 4));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
  prog.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K,
                          static_cast<__u32>(~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))));
  for (unsigned char i = 0; i < kWakes; ++i)
    prog.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFutexWakes[i], static_cast<__u8>(kWakes - i), 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (int nr : kAllowed) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  return install(prog);
}

// A writer's filter: everything but fsync and fdatasync, which hold it (on_sigsys).
bool hold_saves_of_this_thread() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 2, 0));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  return install(prog);
}

struct SigsysHandler {
  struct sigaction previous {};
  SigsysHandler() {
    ::sem_init(&g_release, 0, 0);
    struct sigaction action {};
    action.sa_sigaction = on_sigsys;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSYS, &action, &previous);
  }
  ~SigsysHandler() {
    ::sigaction(SIGSYS, &previous, nullptr);
    ::sem_destroy(&g_release);
  }
};

// Runs fn on a guarded thread; the system calls it was refused, in order.
std::vector<int> caught_while(const std::function<void()>& fn) {
  g_count.store(0);
  bool guarded = false;
  std::thread worker([&] {
    guarded = guard_this_thread();
    if (guarded) fn();
  });
  worker.join();
  EXPECT_TRUE(guarded) << "the seccomp filter could not be installed";
  std::vector<int> out;
  const std::size_t n = std::min(g_count.load(), std::size(g_caught));
  for (std::size_t i = 0; i < n; ++i) out.push_back(g_caught[i].load());
  return out;
}

std::string shown(const std::vector<int>& calls) {
  std::string out;
  for (int nr : calls) out += (nr == SYS_futex ? "futex wait" : std::to_string(nr)) + " ";
  return out;
}

// A port the system picked a moment ago.
using test_support::ephemeral_port;

struct LaneCommands : ::testing::Test {
  SigsysHandler sigsys;
  test_support::TempHome home;
  base::Runtime runtime{1, 4};
  ServiceRegistry services;
  shell::HeadlessShell shell;
  Application app{runtime, services, shell, nullptr, nullptr};

  void SetUp() override {
    // The local servers stay off the fixed default ports.
    const std::uint16_t port = ephemeral_port();
    services::reset_port_manager({port, port, port, std::chrono::seconds(30)});
    services::set_video_server_port_range(port, port);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    setup_application(app);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    app.stop_background();
    runtime.shutdown();
    services::port_manager()->stop_watch_tasks();
    services::shutdown_video_server();
    log::reset();
  }
};

TEST_F(LaneCommands, TheGuardCatchesFilesSocketsAndLockWaits) {
  std::mutex held;
  std::atomic<bool> locked{false};
  // Held as a writer holds its locks over its save: until the guard lets the writers go.
  g_released = false;
  std::thread holder([&] {
    std::lock_guard lock(held);
    locked = true;
    test_support::wait_until([&] { return g_released.load(); }, std::chrono::seconds(60));
  });
  ASSERT_TRUE(test_support::wait_until([&] { return locked.load(); }));
  const auto caught = caught_while([&] {
    const int fd = ::open("/", O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EPERM);
    char byte = 0;
    EXPECT_EQ(::write(2, &byte, 0), -1);
    // A lock that stays held: the wait is caught, and tried again until it comes free.
    std::lock_guard lock(held);
  });
  release_writers();
  holder.join();
  ASSERT_GE(caught.size(), 3u);
  EXPECT_EQ(caught[0], SYS_openat);
  EXPECT_EQ(caught[1], SYS_write);
  EXPECT_EQ(caught[2], SYS_futex);
}

// Each lane command answers without a system call or a wait for a lock: alone, and while a
// writer of each store it reads is held in the middle of its save. One that cannot answer from
// memory yet (a folder not yet made, a store without its snapshot) gives itself to the pool
// before it touches anything, and once the pool has run it, it answers on the lane.
TEST_F(LaneCommands, NoneTouchesTheSystemNorWaitsForASave) {
  models::ConnectionConfig saved;
  saved.id = "lane";
  saved.name = "lane";
  saved.host = "127.0.0.1";
  saved.port = 1;
  saved.timeout = 1;
  saved.password = "secret";
  // The arguments a command needs to do its work rather than refuse at once.
  const std::string where = R"("connectionId":"lane","database":"db","measurement":"m")";
  const std::map<std::string_view, std::string> args = {
      {"get_help_content", R"({"topic":"shortcuts"})"},
      {"get_connection_status", R"({"connectionId":"none"})"},
      {"get_connection", R"({"connectionId":"lane"})"},
      {"get_connection_safe", R"({"connectionId":"lane"})"},
      {"validate_connection_exists", R"({"connectionId":"lane"})"},
      {"get_database_context_menu", "{" + where + "}"},
      {"get_measurement_context_menu", "{" + where + "}"},
      {"get_field_context_menu", "{" + where + R"(,"field":"f","fieldType":"float"})"},
  };
  struct Writer {
    std::string_view command;  // empty: none
    std::string args;
  };
  const Writer writers[] = {
      {"", ""},
      {"update_app_settings",
       R"({"newSettings":)" + json::write(models::default_app_settings()) + "}"},
      {"update_user_preferences",
       R"({"preferences":)" + json::write(models::default_user_preferences()) + "}"},
      {"create_connection", R"({"config":)" + json::write(saved) + "}"},
  };
  // Every preferences update a save of its own, however close to an earlier one.
  std::uint64_t second = 0;
  services.alias(std::make_shared<services::PreferencesUpdateRate>([&] { return second += 60; }));
  const auto table = commands::command_table();
  const auto row_of = [&](std::string_view name) -> const CommandRow& {
    for (const auto& row : table)
      if (row.name == name) return row;
    throw std::logic_error("no command " + std::string(name));
  };
  // Runs a command as its place says: on the lane (true: it answered there) or on the pool.
  const auto run = [&](const CommandRow& row, bool lane, Reply& reply) {
    const auto it = args.find(row.name);
    const auto value = json::parse_value(it == args.end() ? "{}" : it->second);
    CommandContext ctx(row.name, &value, "main", services, &runtime);
    ctx.set_on_lane(lane);
    try {
      reply = run_handler(row, ctx);
      return true;
    } catch (const RunOnPool&) {
      return false;
    }
  };

  std::size_t lane = 0;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.command.empty() ? "alone" : std::string(writer.command));
    std::optional<std::thread> saving;
    Reply saved_reply{false, ""};
    if (!writer.command.empty()) {
      g_suspended = 0;
      g_released = false;
      saving.emplace([&] {
        ASSERT_TRUE(hold_saves_of_this_thread());
        const auto value = json::parse_value(writer.args);
        CommandContext ctx(writer.command, &value, "main", services, &runtime);
        saved_reply = run_handler(row_of(writer.command), ctx);
      });
      ASSERT_TRUE(test_support::wait_until([] { return g_suspended.load() > 0; }))
          << "the writer never reached its save";
    }
    for (const auto& row : table) {
      if (row.runs != Runs::Lane) continue;
      if (writer.command.empty()) ++lane;
      Reply reply{false, ""};
      bool answered = false;
      auto caught = caught_while([&] { answered = run(row, true, reply); });
      EXPECT_TRUE(caught.empty()) << row.name << " made system calls " << shown(caught);
      if (!answered && writer.command.empty()) {
        // Made ready by a run on the pool, it answers on the lane from then on.
        ASSERT_TRUE(run(row, false, reply));
        EXPECT_TRUE(reply.ok) << row.name << ": " << reply.json;
        caught = caught_while([&] { answered = run(row, true, reply); });
        EXPECT_TRUE(caught.empty()) << row.name << " made system calls " << shown(caught);
        EXPECT_TRUE(answered) << row.name << " still leaves the lane";
      }
      if (answered) {
        EXPECT_TRUE(reply.ok) << row.name << ": " << reply.json;
      }
    }
    if (saving) {
      release_writers();
      saving->join();
      EXPECT_TRUE(saved_reply.ok) << writer.command << ": " << saved_reply.json;
    }
  }
  EXPECT_GE(lane, 20u);
  // The saved connection reads back on the lane, its secret left out.
  Reply reply{false, ""};
  ASSERT_TRUE(run(row_of("get_connection"), true, reply));
  EXPECT_NE(reply.json.find("\"lane\""), std::string::npos) << reply.json;
  EXPECT_EQ(reply.json.find("secret"), std::string::npos) << reply.json;
}

#else

TEST(LaneCommands, NoneTouchesTheSystemNorWaitsForASave) {
  GTEST_SKIP() << "the system-call guard is built for x86-64 Linux";
}

#endif

}  // namespace
}  // namespace quorvanta::app
