// The local sampler over fixture /proc and /sys trees, and the system monitor's snapshots and
// loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "services/monitoring/system_sampler.hpp"
#include "unit/utils/temp_home.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services::monitoring {
namespace {

using namespace std::chrono_literals;

// A /proc tree with the files the sampler reads, and a /sys tree beside it for the interfaces'
// flags and the block devices.
class ProcTree {
 public:
  ProcTree() {
    std::filesystem::create_directories(root() / "net");
    std::filesystem::create_directories(sys() / "class" / "net");
  }
  std::filesystem::path root() const { return home_.root() / "proc"; }
  std::filesystem::path sys() const { return home_.root() / "sys"; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root() / name, std::ios::trunc) << text;
  }
  void flags(const std::string& interface, const std::string& text) const {
    std::filesystem::create_directories(sys() / "class" / "net" / interface);
    std::ofstream(sys() / "class" / "net" / interface / "flags", std::ios::trunc) << text;
  }
  // A block device under sys/block; a disk has a device of its own, a virtual one has none.
  void block(const std::string& name, bool disk) const {
    std::filesystem::create_directories(sys() / "block" / name);
    if (disk) std::filesystem::create_directories(sys() / "block" / name / "device");
  }
  // diskstats with sectors read and written per device, the other counters 0.
  void diskstats(
      const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& devices) const {
    std::string text;
    for (const auto& [name, read, written] : devices)
      text += fmt::format("   8       0 {} 10 0 {} 5 20 0 {} 7 0 9 12 0 0 0 0 0 0\n", name, read,
                          written);
    write("diskstats", text);
  }
  void standard() const {
    write("stat",
          "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\n"
          "cpu1 50 0 50 400 0 0 0 0 0 0\nintr 1 2 3\n");
    write("meminfo",
          "MemTotal:       8000000 kB\nMemFree:        1000000 kB\n"
          "MemAvailable:   6000000 kB\nBuffers:          10000 kB\n");
    write("loadavg", "0.50 1.25 2.00 1/100 4242\n");
    write("mounts",
          "proc /proc proc rw 0 0\n/dev/sdb1 /data\\040disk ext4 rw 0 0\n"
          "/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /again ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
    write("net/dev",
          "Inter-|   Receive                            |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
          "errs drop fifo colls carrier compressed\n"
          "    lo:  5000      50    0    0    0     0          0         0   5000      50    0 "
          "   0    0     0       0          0\n"
          "  ifb0: 900000      90    0    0    0     0          0         0 900000      90    0 "
          "   0    0     0       0          0\n"
          "  eth0: 123456    789    0    0    0     0          0         0  654321     987    0 "
          "   0    0     0       0          0\n"
          " wlan0:    111     22    0    0    0     0          0         0     333      44    0 "
          "   0    0     0       0          0\n");
    flags("lo", "0x9\n");
    flags("ifb0", "0x82\n");  // down
    flags("eth0", "0x1003\n");
    // wlan0 has no flags file: counted as up.
  }

 private:
  test_support::TempHome home_;
};

// statvfs stand-in: total, free and available bytes per mount point.
FilesystemSpace fixed_space(std::map<std::string, SpaceFigures> table) {
  return [table](const std::string& mount) -> std::optional<SpaceFigures> {
    auto it = table.find(mount);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// A machine whose jiffies advance only while the sampler waits or the test lets time pass, each
// tick busy with the given share.
class FakeMachine {
 public:
  explicit FakeMachine(const ProcTree& proc) : proc_(proc) { write(); }
  void set_busy_share(double share) { share_ = share; }
  void pass(std::chrono::steady_clock::duration d) {
    now_ += d;
    // Two processors, 1000 jiffies a second each.
    const auto ticks = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count() * 2);
    const auto busy = static_cast<std::uint64_t>(std::llround(static_cast<double>(ticks) * share_));
    user_ += busy;
    idle_ += ticks - busy;
    write();
  }
  SamplerClock clock() {
    return {[this] { return now_; }, [this](std::chrono::steady_clock::duration d) { pass(d); }};
  }

 private:
  void write() const {
    proc_.write("stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 1\ncpu1 1\n", user_, idle_));
  }
  const ProcTree& proc_;
  double share_ = 0.0;
  std::chrono::steady_clock::time_point now_{};
  // Since boot the machine was busy a fifth of its time.
  std::uint64_t user_ = 200000, idle_ = 800000;
};

TEST(LocalSampler, ReadsTheFixtureTree) {
  ProcTree proc;
  proc.standard();
  LocalSampler sampler(proc.root(),
                       fixed_space({{"/", {1000, 250, 250}}, {"/data disk", {4000, 4000, 4000}}}),
                       proc.sys());
  const auto m = sampler.sample();

  EXPECT_EQ(m.cpu.cores, 2u);
  EXPECT_DOUBLE_EQ(m.cpu.usage, 0.0);  // the counters stood still: not the 20 % since boot
  EXPECT_THAT(m.cpu.load_average, testing::ElementsAre(0.5, 1.25, 2.0));
  EXPECT_EQ(m.memory.total, 8000000ull * 1024);
  EXPECT_EQ(m.memory.available, 6000000ull * 1024);
  EXPECT_EQ(m.memory.used, 2000000ull * 1024);
  EXPECT_DOUBLE_EQ(m.memory.percentage, 25.0);
  // The root filesystem, although another block device is mounted before it.
  EXPECT_EQ(m.disk.total, 1000u);
  EXPECT_EQ(m.disk.used, 750u);
  EXPECT_DOUBLE_EQ(m.disk.percentage, 75.0);
  // Every interface that is up and not loopback: eth0 and wlan0, not ifb0 listed before them.
  EXPECT_EQ(m.network.bytes_in, 123456u + 111);
  EXPECT_EQ(m.network.packets_in, 789u + 22);
  EXPECT_EQ(m.network.bytes_out, 654321u + 333);
  EXPECT_EQ(m.network.packets_out, 987u + 44);

  const auto reading = sampler.read();
  ASSERT_EQ(reading.disks.size(), 2u);  // /dev/sda1 counted once; tmpfs and proc are no disks
  EXPECT_EQ(reading.disks[1].mount_point, "/data disk");
}

TEST(LocalSampler, BackToBackReadingsOfABusyAndAnIdleMachine) {
  for (const double share : {0.97, 0.02}) {
    SCOPED_TRACE(share);
    ProcTree proc;
    FakeMachine machine(proc);
    machine.set_busy_share(share);
    LocalSampler sampler(proc.root(), fixed_space({}), proc.sys(), machine.clock());
    // The first reading waits for a window of its own; the ones right after it, within the same
    // tick, answer that window: never 0 on a busy machine, never the 20 % since boot.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sampler.read().cpu_usage, share * 100, 1.0) << i;
  }
}

TEST(LocalSampler, EachReadingMeasuresItsOwnWindow) {
  ProcTree proc;
  FakeMachine machine(proc);
  machine.set_busy_share(0.9);
  LocalSampler sampler(proc.root(), fixed_space({}), proc.sys(), machine.clock());
  EXPECT_NEAR(sampler.read().cpu_usage, 90.0, 1.0);
  // Two seconds at half load since the last reading: that window.
  machine.set_busy_share(0.5);
  machine.pass(2s);
  EXPECT_NEAR(sampler.read().cpu_usage, 50.0, 1.0);
  // 50 ms later: too short for a window, the last completed one stands.
  machine.set_busy_share(0.0);
  machine.pass(50ms);
  EXPECT_NEAR(sampler.read().cpu_usage, 50.0, 1.0);
  // After a minute at 90 % the load drops; a base that old is no current figure, so the reading
  // takes a fresh window.
  machine.set_busy_share(0.9);
  machine.pass(60s);
  machine.set_busy_share(0.1);
  EXPECT_NEAR(sampler.read().cpu_usage, 10.0, 1.0);
  // Counters that run backwards give no window: the last one stands.
  machine.pass(1s);
  proc.write("stat", "cpu  1 0 0 1 0 0 0 0 0 0\n");
  EXPECT_NEAR(sampler.read().cpu_usage, 10.0, 1.0);
}

TEST(LocalSampler, DiskUsedIsWhatDfShows) {
  ProcTree proc;
  proc.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  // 1000 blocks, 800 free of which 50 reserved: df shows 200 used, 750 available, 21 %.
  LocalSampler sampler(proc.root(), fixed_space({{"/", {1000, 800, 750}}}), proc.sys());
  const auto disk = sampler.sample().disk;
  EXPECT_EQ(disk.total, 1000u);
  EXPECT_EQ(disk.used, 200u);
  EXPECT_EQ(disk.available, 750u);
  EXPECT_NEAR(disk.percentage, 200.0 / 950 * 100, 1e-9);
}

TEST(LocalSampler, MissingFilesGiveZeroFigures) {
  ProcTree proc;
  LocalSampler sampler(proc.root(), fixed_space({}));
  const auto m = sampler.sample();
  EXPECT_EQ(m.cpu.usage, 0.0);
  EXPECT_EQ(m.cpu.cores, 1u);
  EXPECT_THAT(m.cpu.load_average, testing::ElementsAre(0.0, 0.0, 0.0));
  EXPECT_EQ(m.disk.total, 0u);
  EXPECT_EQ(m.disk.percentage, 0.0);
  EXPECT_EQ(m.network.bytes_in, 0u);
  // No memory total: the percentage is unknown and written as null.
  EXPECT_TRUE(std::isnan(m.memory.percentage));
  EXPECT_EQ(json::write(m),
            R"({"memory":{"total":0,"used":0,"available":0,"percentage":null},)"
            R"("cpu":{"cores":1,"usage":0.0,"load_average":[0.0,0.0,0.0]},)"
            R"("disk":{"total":0,"used":0,"available":0,"percentage":0.0},)"
            R"("network":{"bytes_in":0,"bytes_out":0,"packets_in":0,"packets_out":0}})");
}

TEST(LocalSampler, OnlyLoopbackInterfacesGiveNoNetworkFigures) {
  ProcTree proc;
  proc.write("net/dev",
             "h1\nh2\n    lo: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n"
             "  ifb0: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n");
  proc.flags("ifb0", "0x82");
  LocalSampler sampler(proc.root(), fixed_space({}), proc.sys());
  EXPECT_EQ(sampler.sample().network.bytes_in, 0u);
}

MachineReading reading_with(double cpu, std::vector<MountedDisk> disks,
                            std::vector<InterfaceCounters> interfaces = {}) {
  MachineReading r;
  r.cpu_usage = cpu;
  r.memory = {1000, 250, 750};
  r.disks = std::move(disks);
  r.interfaces = std::move(interfaces);
  return r;
}

TEST(LocalSampler, DiskTrafficCountsWholeDisksOnly) {
  ProcTree proc;
  proc.block("sda", true);
  proc.block("nvme0n1", true);
  for (const char* name : {"loop0", "dm-0", "zram0"}) proc.block(name, false);
  // Partitions have no entry of their own under sys/block; "sdz" has none at all.
  proc.diskstats({{"loop0", 1, 1},
                  {"sda", 1000, 2000},
                  {"sda1", 600, 1500},
                  {"sda2", 400, 500},
                  {"nvme0n1", 30, 40},
                  {"nvme0n1p1", 30, 40},
                  {"dm-0", 900, 1900},
                  {"zram0", 5, 5},
                  {"sdz", 7, 7}});
  LocalSampler sampler(proc.root(), fixed_space({}), proc.sys());
  const auto disks = sampler.disk_traffic();
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].name, "sda");
  EXPECT_EQ((*disks)[0].sectors_read, 1000u);
  EXPECT_EQ((*disks)[0].sectors_written, 2000u);
  EXPECT_EQ((*disks)[1].name, "nvme0n1");
  EXPECT_EQ((*disks)[1].sectors_written, 40u);

  // Nothing to read is no figure, not 0.
  EXPECT_FALSE(LocalSampler(proc.root(), fixed_space({}), std::nullopt).disk_traffic());
  ProcTree bare;
  EXPECT_FALSE(read_disk_traffic(bare.root(), proc.sys()));  // no diskstats
  EXPECT_FALSE(read_disk_traffic(proc.root(), bare.sys()));  // no sys/block
}

TEST(DiskTraffic, BytesBetweenTwoReadings) {
  using Disks = std::vector<DiskTraffic>;
  struct Case {
    const char* what;
    std::optional<Disks> before, after;
    std::optional<std::uint64_t> read, written;
  } cases[] = {
      {"grown", Disks{{"sda", 100, 200}, {"sdb", 0, 0}}, Disks{{"sda", 150, 260}, {"sdb", 2, 0}},
       52 * 512, 60 * 512},
      {"standing still", Disks{{"sda", 100, 200}}, Disks{{"sda", 100, 200}}, 0, 0},
      {"a disk that came up in between", Disks{{"sda", 100, 200}},
       Disks{{"sda", 100, 200}, {"sdb", 8, 16}}, 8 * 512, 16 * 512},
      {"counters that went back", Disks{{"sda", 100, 200}}, Disks{{"sda", 3, 4}}, 3 * 512, 4 * 512},
      {"a disk gone", Disks{{"sda", 100, 200}, {"sdb", 1, 1}}, Disks{{"sda", 101, 201}}, 512, 512},
      {"no reading before", std::nullopt, Disks{{"sda", 100, 200}}, std::nullopt, std::nullopt},
      {"no reading now", Disks{{"sda", 100, 200}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = disk_bytes_between(c.before, c.after);
    ASSERT_EQ(bytes.has_value(), c.read.has_value());
    if (!bytes) continue;
    EXPECT_EQ(bytes->read, *c.read);
    EXPECT_EQ(bytes->written, *c.written);
  }
}

TEST(SystemMonitor, DiskTrafficIsMeasuredBetweenSamples) {
  ProcTree proc;
  proc.standard();
  proc.block("sda", true);
  proc.diskstats({{"sda", 1000, 2000}, {"sda1", 1000, 2000}});
  SystemMonitor monitor(std::make_shared<LocalSampler>(proc.root(), fixed_space({}), proc.sys()));
  // The first sample has nothing to measure against: no figure, not an estimate.
  monitor.sample_once();
  proc.diskstats({{"sda", 1100, 2500}, {"sda1", 1100, 2500}});
  monitor.sample_once();
  monitor.sample_once();
  const auto history = monitor.history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_FALSE(history[0].disk_read);
  EXPECT_FALSE(history[0].disk_write);
  EXPECT_THAT(history[0].unavailable, testing::ElementsAre("disk_read", "disk_write"));
  EXPECT_EQ(history[1].disk_read, 100u * 512);  // the disk once, not again for its partition
  EXPECT_EQ(history[1].disk_write, 500u * 512);
  EXPECT_TRUE(history[1].unavailable.empty());
  EXPECT_EQ(history[2].disk_read, 0u);

  // Without readable disk counters every snapshot says so.
  ProcTree bare;
  bare.standard();
  SystemMonitor blind(std::make_shared<LocalSampler>(bare.root(), fixed_space({}), bare.sys()));
  blind.sample_once();
  blind.sample_once();
  for (const auto& s : blind.history()) {
    EXPECT_FALSE(s.disk_read);
    EXPECT_THAT(s.unavailable, testing::ElementsAre("disk_read", "disk_write"));
  }
}

TEST(SystemMonitorSnapshot, NetworkIsTheSumOfTheInterfacesThatAreUp) {
  const std::vector<InterfaceCounters> loopback = {{"lo", 100, 1, 100, 1}};
  // Nothing counted is 0, not an estimate from the CPU.
  auto idle = snapshot_of(reading_with(0, {}, loopback), DiskBytes{}, time::now());
  EXPECT_EQ(idle.network_in, 0u);
  EXPECT_EQ(idle.network_out, 0u);
  InterfaceCounters down{"ifb0", 1000, 0, 1000, 0};
  down.up = false;
  auto summed = snapshot_of(
      reading_with(50, {},
                   {{"lo", 7, 0, 7, 0}, down, {"eth0", 10, 0, 20, 0}, {"eth1", 1, 0, 2, 0}}),
      std::nullopt, time::now());
  EXPECT_EQ(summed.network_in, 11u);
  EXPECT_EQ(summed.network_out, 22u);
  EXPECT_DOUBLE_EQ(summed.memory_usage, 75.0);
}

TEST(SystemMonitor, StopThenStartNeverLeavesTwoLoops) {
  ProcTree proc;
  proc.standard();
  base::Runtime runtime(1, 4);
  constexpr auto kInterval = 100ms;
  auto monitor = std::make_shared<SystemMonitor>(
      std::make_shared<LocalSampler>(proc.root(), fixed_space({})), kInterval);

  EXPECT_TRUE(monitor->start(runtime));
  EXPECT_FALSE(monitor->start(runtime));  // already on: no second loop
  ASSERT_TRUE(test_support::wait_until([&] { return monitor->history().size() >= 1; }));
  EXPECT_TRUE(monitor->stop());
  EXPECT_FALSE(monitor->running());
  EXPECT_FALSE(monitor->stop());
  // Started again well within the first loop's interval.
  const auto before = monitor->history().size();
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(monitor->start(runtime));
  EXPECT_TRUE(monitor->running());
  ASSERT_TRUE(test_support::wait_until([&] { return monitor->history().size() >= before + 7; }));
  const auto since_restart = monitor->history().size() - before;
  const auto elapsed = std::chrono::steady_clock::now() - restarted;
  // One loop samples once at the start and then once per interval; two would sample about
  // twice as often.
  const auto expected_at_most = elapsed / kInterval + 2;
  EXPECT_LE(static_cast<long>(since_restart), static_cast<long>(expected_at_most));
  monitor->stop();
  const auto after_stop = monitor->history().size();
  runtime.shutdown();
  EXPECT_EQ(monitor->history().size(), after_stop);
}

TEST(SystemMonitor, HistoryKeepsTheNewestHundred) {
  ProcTree proc;
  proc.standard();
  SystemMonitor monitor(std::make_shared<LocalSampler>(proc.root(), fixed_space({})));
  for (int i = 0; i < 105; ++i) monitor.sample_once();
  const auto history = monitor.history();
  ASSERT_EQ(history.size(), SystemMonitor::kMaxSnapshots);
  EXPECT_TRUE(std::is_sorted(history.begin(), history.end(), [](const auto& a, const auto& b) {
    return a.timestamp < b.timestamp;
  }));
}

}  // namespace
}  // namespace quorvanta::services::monitoring
