// The commands that run on a connection's io lane never wait on the system: each is run, on a
// set-up application, by a thread whose system calls other than memory management, locks
// between threads and the clock are caught by a seccomp filter (trapped, recorded and failed).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "services/port_manager.hpp"
#include "services/video_server.hpp"
#include "shell/headless_shell.hpp"
#include "support/ephemeral_port.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

#if defined(__x86_64__) && defined(SYS_seccomp)

// The system calls a lane may make: memory, futexes (an uncontended lock makes none; a lock
// held only over memory is let go at once), the clock, signal returns and the thread's end.
constexpr int kAllowed[] = {
    SYS_brk,           SYS_mmap,          SYS_munmap,        SYS_mremap,
    SYS_madvise,       SYS_mprotect,      SYS_futex,         SYS_clock_gettime,
    SYS_gettimeofday,  SYS_clock_getres,  SYS_getpid,        SYS_gettid,
    SYS_rt_sigreturn,  SYS_rt_sigprocmask, SYS_sched_yield,  SYS_exit,
    SYS_exit_group,    SYS_set_robust_list, SYS_getrandom,   SYS_sigaltstack,
};

std::atomic<int> g_caught[64];
std::atomic<std::size_t> g_count{0};

void on_sigsys(int, siginfo_t* info, void* context) {
  const std::size_t n = g_count.fetch_add(1);
  if (n < std::size(g_caught)) g_caught[n].store(info->si_syscall);
  // The call is not made; it fails as a refused one would.
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
}

// Installs the filter on the calling thread only (threads it starts inherit it).
bool guard_this_thread() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (int nr : kAllowed) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Runs fn on a guarded thread; the system calls it was refused, in order.
std::vector<int> caught_while(const std::function<void()>& fn) {
  g_count.store(0);
  struct sigaction action{}, previous{};
  action.sa_sigaction = on_sigsys;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSYS, &action, &previous);
  bool guarded = false;
  std::thread worker([&] {
    guarded = guard_this_thread();
    if (guarded) fn();
  });
  worker.join();
  ::sigaction(SIGSYS, &previous, nullptr);
  EXPECT_TRUE(guarded) << "the seccomp filter could not be installed";
  std::vector<int> out;
  const std::size_t n = std::min(g_count.load(), std::size(g_caught));
  for (std::size_t i = 0; i < n; ++i) out.push_back(g_caught[i].load());
  return out;
}

// A port the system picked a moment ago.
using test_support::ephemeral_port;

struct LaneCommands : ::testing::Test {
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

TEST_F(LaneCommands, TheGuardCatchesFilesAndSockets) {
  const auto caught = caught_while([] {
    const int fd = ::open("/", O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EPERM);
    char byte = 0;
    EXPECT_EQ(::write(2, &byte, 0), -1);
  });
  EXPECT_EQ(caught, (std::vector<int>{SYS_openat, SYS_write}));
}

TEST_F(LaneCommands, NoneTouchesTheSystem) {
  // The arguments a command needs to do its work rather than refuse at once.
  const std::map<std::string_view, std::string> args = {
      {"get_help_content", R"({"topic":"shortcuts"})"},
      {"get_connection_status", R"({"connectionId":"none"})"},
  };
  std::size_t lane = 0;
  for (const auto& row : commands::command_table()) {
    if (row.runs != Runs::Lane) continue;
    ++lane;
    const auto it = args.find(row.name);
    const auto value = json::parse_value(it == args.end() ? "{}" : it->second);
    std::string answer;
    bool ok = false;
    const auto caught = caught_while([&] {
      CommandContext ctx(row.name, &value, "main", services, &runtime);
      Reply reply = run_handler(row, ctx);
      ok = reply.ok;
      answer = std::move(reply.json);
    });
    EXPECT_TRUE(caught.empty()) << row.name << " made system call " << caught.front();
    EXPECT_TRUE(ok) << row.name << ": " << answer;
  }
  EXPECT_GE(lane, 2u);
}

#else

TEST(LaneCommands, NoneTouchesTheSystem) {
  GTEST_SKIP() << "the system-call guard is built for x86-64 Linux";
}

#endif

}  // namespace
}  // namespace quorvanta::app
