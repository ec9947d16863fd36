/*
 * Reads the local machine's state from the kernel's text files under proc and sys.
 * LocalSampler::read calls one reader for each kind of figure and gathers the results in a
 * MachineReading, which to_resource_metrics turns into the figures to show. The readers keep no
 * state and answer unreadable input with an empty or fallback value. CPU usage is different: it
 * needs two readings some time apart, so the sampler keeps a baseline and its last result under a
 * mutex. The tables at the end map the metric records to their JSON keys.
 */
#include "services/monitoring/system_sampler.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <thread>

#include "utils/fd.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services::monitoring {
namespace {

// The whole of a small kernel file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path) {
  std::string out;
  const utils::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buffer[8192];
  // Files under proc report a size of 0, so the content is read until read() gives nothing more.
  // An error also ends the loop and keeps what has arrived so far.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Calls fn for each line without its newline. A last line without a newline is passed too, and a
// final newline adds no empty line: "a\nb\n" gives a and b.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Takes the next blank-separated field off the front of text and shortens text to what follows it:
// "  12 7" returns "12" and leaves " 7". At the end it returns an empty view, which parse_u64
// rejects, so callers notice missing columns without a check of their own.
std::string_view next_field(std::string_view& text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = text.find_first_of(" \t");
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

// The whole text must be a number that fits: an empty field, "12kB", a sign or an overflow fails.
// out may have been written even then ("12kB" leaves 12), so the result has to be checked.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// The octal escapes (\040 for a blank) of a mounts field.
std::string unescape_mount(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    // The length test comes first, so the three digit reads stay inside the field. \040 gives 0 *
    // 64 + 4 * 8 + 0 = 32, a blank; a backslash without three octal digits is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<SpaceFigures> statvfs_space(const std::string& mount_point) {
  struct statvfs vfs {};
  if (::statvfs(mount_point.c_str(), &vfs) != 0) return std::nullopt;
  // The block counts are in units of f_frsize and are widened before multiplying, so large
  // filesystems do not overflow. f_bfree includes the blocks reserved for root, f_bavail leaves
  // them out.
  return SpaceFigures{static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                      static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize,
                      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc) {
  const std::string text = slurp(proc / "stat");
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  // The blank matters: the line "cpu " sums all processors, while "cpu0" and the like describe
  // single ones.
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  // user nice system idle iowait irq softirq steal (guest time is already in user and nice)
  std::uint64_t v[8] = {};
  int n = 0;
  for (; n < 8; ++n)
    if (!parse_u64(next_field(line), v[n])) break;
  // Idle is the fourth column, so fewer than four cannot be split into busy and idle. Later
  // columns that are absent count as 0.
  if (n < 4) return std::nullopt;
  CpuTimes t;
  for (auto x : v) t.total += x;
  // Idle and iowait are the time not worked. Columns 100 0 50 800 50 give a total of 1000 and 150
  // busy.
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::uint32_t count_processors(const std::filesystem::path& proc) {
  const std::string text = slurp(proc / "stat");
  std::uint32_t count = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
  });
  // At least one processor is reported, even when the file could not be read.
  return std::max<std::uint32_t>(count, 1);
}

MemoryFigures read_memory(const std::filesystem::path& proc) {
  const std::string text = slurp(proc / "meminfo");
  std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool have_available = false;
  for_each_line(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view name = next_field(rest);
    std::uint64_t kib = 0;
    if (!parse_u64(next_field(rest), kib)) return;
    // The figures of meminfo are in KiB.
    const std::uint64_t bytes = kib * 1024;
    if (name == "MemTotal:")
      total = bytes;
    else if (name == "MemAvailable:")
      available = bytes, have_available = true;
    else if (name == "MemFree:")
      free = bytes;
    else if (name == "Buffers:")
      buffers = bytes;
    else if (name == "Cached:")
      cached = bytes;
  });
  // Older kernels have no MemAvailable line; free memory plus buffers and page cache stands in for
  // it.
  if (!have_available) available = free + buffers + cached;
  MemoryFigures m;
  m.total = total;
  // Capped at the total so that the unsigned subtraction below cannot wrap.
  m.available = std::min(total, available);
  m.used = total - m.available;
  return m;
}

std::vector<double> read_load_average(const std::filesystem::path& proc) {
  std::vector<double> out(3, 0.0);
  const std::string text = slurp(proc / "loadavg");
  std::string_view rest(text);
  std::vector<double> parsed;
  for (int i = 0; i < 3; ++i) {
    const std::string_view field = next_field(rest);
    double v = 0.0;
    const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // All or nothing: one field that does not parse gives three zeros rather than a mix of real
    // and missing values.
    if (ec != std::errc() || p != field.data() + field.size() || field.empty()) return out;
    parsed.push_back(v);
  }
  return parsed;
}

std::vector<MountedDisk> list_block_mounts(const std::filesystem::path& proc,
                                           const FilesystemSpace& space) {
  std::vector<MountedDisk> out;
  std::set<std::string, std::less<>> seen;
  const std::string text = slurp(proc / "mounts");
  for_each_line(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view device = next_field(rest);
    const std::string_view mount = next_field(rest);
    // Names outside /dev/, such as tmpfs or proc, have no block device behind them. A device
    // mounted at several places is counted once.
    if (!device.starts_with("/dev/") || mount.empty() || seen.count(device)) return;
    MountedDisk d;
    d.device = std::string(device);
    d.mount_point = unescape_mount(mount);
    const auto figures = space(d.mount_point);
    if (!figures) return;
    // Marked as seen only after its figures were obtained, so a device whose first mount point
    // cannot be queried gets another chance at its next one.
    seen.insert(d.device);
    d.total = figures->total;
    d.available = std::min(figures->total, figures->available);
    // Needs d.available to be set and capped first, because std::clamp requires its lower bound
    // not to exceed the upper. Afterwards available <= free <= total holds.
    d.free = std::clamp(figures->free, d.available, figures->total);
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<InterfaceCounters> read_interfaces(const std::filesystem::path& proc,
                                               const std::optional<std::filesystem::path>& sys) {
  std::vector<InterfaceCounters> out;
  const std::string text = slurp(proc / "net" / "dev");
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    // The two heading lines of the file have no colon and are skipped here.
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    // For a name of blanks alone the search gives npos; the min turns that into removing
    // everything, and the empty name is rejected below.
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t v[16] = {};
    int n = 0;
    while (n < 16 && parse_u64(next_field(rest), v[n])) ++n;
    // Columns 0 and 1 are the bytes and packets received, 8 and 9 those sent, so ten must have
    // parsed for the line to be usable.
    if (n < 10 || name.empty()) return;
    InterfaceCounters i{std::string(name), v[0], v[1], v[8], v[9]};
    // The name becomes part of a path, so only one that is a plain path component is looked up.
    // Without a lookup, or when the flags do not parse as hexadecimal, up keeps its default.
    if (sys && i.name.find('/') == std::string::npos && i.name != "." && i.name != "..") {
      // "0x1003": IFF_UP is the lowest bit.
      std::string flags = slurp(*sys / "class" / "net" / i.name / "flags");
      while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' ')) flags.pop_back();
      std::string_view hex(flags);
      if (hex.starts_with("0x")) hex.remove_prefix(2);
      unsigned long bits = 0;
      const auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
      if (!hex.empty() && ec == std::errc() && p == hex.data() + hex.size()) i.up = (bits & 1) != 0;
    }
    out.push_back(std::move(i));
  });
  return out;
}

// Nothing means that the counters cannot be read, while an empty list means they were read and no
// disk qualified. disk_bytes_between treats the two differently: the first gives no figures, the
// second a sum of 0.
std::optional<std::vector<DiskTraffic>> read_disk_traffic(const std::filesystem::path& proc,
                                                          const std::filesystem::path& sys) {
  const std::filesystem::path block = sys / "block";
  std::error_code error;
  if (!std::filesystem::is_directory(block, error)) return std::nullopt;
  const std::string text = slurp(proc / "diskstats");
  if (text.empty()) return std::nullopt;
  std::vector<DiskTraffic> out;
  for_each_line(text, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ...
    std::string_view rest = line;
    next_field(rest);
    next_field(rest);
    const std::string_view name = next_field(rest);
    // Seven figures reach as far as the sectors written: v[2] holds the sectors read and v[6]
    // those written. A line with fewer is skipped.
    std::uint64_t v[7] = {};
    for (auto& x : v)
      if (!parse_u64(next_field(rest), x)) return;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
      return;
    std::error_code missing;
    // Partitions have no entry directly under block, and virtual devices such as loop have no
    // device entry. Keeping only whole hardware disks avoids counting the same transfer twice.
    if (!std::filesystem::exists(block / name / "device", missing)) return;
    out.push_back({std::string(name), v[2], v[6]});
  });
  return out;
}

std::optional<DiskBytes> disk_bytes_between(const std::optional<std::vector<DiskTraffic>>& before,
                                            const std::optional<std::vector<DiskTraffic>>& after) {
  if (!before || !after) return std::nullopt;
  // A counter that fell is taken to have restarted from zero: 900 then 100 counts as 100, where a
  // plain subtraction would wrap to a huge number.
  const auto grown = [](std::uint64_t was, std::uint64_t is) { return is >= was ? is - was : is; };
  DiskBytes bytes;
  for (const auto& disk : *after) {
    const auto was = std::find_if(before->begin(), before->end(),
                                  [&](const DiskTraffic& d) { return d.name == disk.name; });
    // A disk that was not there before starts from zero, so its whole counter is added. One that
    // has gone adds nothing, as the loop walks the later list.
    const DiskTraffic start = was != before->end() ? *was : DiskTraffic{};
    // Sectors in diskstats are 512 bytes whatever the disk's own sector size: 1000 to 1008 is 8 *
    // 512 = 4096 bytes.
    bytes.read += grown(start.sectors_read, disk.sectors_read) * 512;
    bytes.written += grown(start.sectors_written, disk.sectors_written) * 512;
  }
  return bytes;
}

InterfaceCounters sum_external_interfaces(const std::vector<InterfaceCounters>& interfaces) {
  // Only the four counters of the result carry meaning; its name and up flag stay at their
  // defaults.
  InterfaceCounters sum;
  for (const auto& i : interfaces) {
    if (!i.up || is_loopback_interface(i.name)) continue;
    sum.bytes_in += i.bytes_in;
    sum.packets_in += i.packets_in;
    sum.bytes_out += i.bytes_out;
    sum.packets_out += i.packets_out;
  }
  return sum;
}

bool is_loopback_interface(const std::string& name) {
  // Compared by prefix, so numbered names such as lo0 match as well.
  return name.starts_with("lo") || name.starts_with("Loopback");
}

SystemResourceMetrics to_resource_metrics(const MachineReading& r) {
  SystemResourceMetrics m;
  m.memory.total = r.memory.total;
  m.memory.used = r.memory.used;
  m.memory.available = r.memory.available;
  m.memory.percentage =
      static_cast<double>(r.memory.used) / static_cast<double>(r.memory.total) * 100.0;
  m.cpu.cores = r.cores;
  m.cpu.usage = r.cpu_usage;
  m.cpu.load_average = r.load_average;
  // Readers of the metrics get exactly three values, whatever the length of the reading's list.
  m.cpu.load_average.resize(3, 0.0);
  if (!r.disks.empty()) {
    // LocalSampler::read puts the root filesystem first when it is block-backed, so the order of
    // the list decides which disk is shown. With no disk at all the fields keep their defaults.
    const MountedDisk& d = r.disks.front();
    m.disk.total = d.total;
    m.disk.available = d.available;
    // As df: blocks in use are those not free; the share is of what a user could fill.
    m.disk.used = d.total - std::min(d.total, d.free.value_or(d.available));
    // The divisor leaves out the blocks reserved for root. With a total of 100, 20 free and 15
    // available, 80 are used and the share is 80 / 95, about 84.2 percent, not 80.
    m.disk.percentage = static_cast<double>(m.disk.used) /
                        (static_cast<double>(m.disk.used) + static_cast<double>(d.available)) *
                        100.0;
  }
  const InterfaceCounters net = sum_external_interfaces(r.interfaces);
  m.network = {net.bytes_in, net.bytes_out, net.packets_in, net.packets_out};
  return m;
}

SamplerClock SamplerClock::steady() {
  // The steady clock does not jump when the wall clock is set, so the ages compared in cpu_usage
  // stay valid.
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

LocalSampler::LocalSampler(std::filesystem::path proc, FilesystemSpace space,
                           std::optional<std::filesystem::path> sys, SamplerClock clock)
    : proc_(std::move(proc)),
      space_(std::move(space)),
      sys_(std::move(sys)),
      clock_(std::move(clock)) {}

// Measures the busy share between a baseline and now. A baseline younger than kMinWindow returns
// the last result at once, or, if there is none yet, waits out the rest of the window. One between
// kMinWindow and kMaxWindow old is measured against immediately. With no baseline, or one too old
// to describe the present, a new start is read and the call sleeps for a full kMinWindow.
double LocalSampler::cpu_usage() {
  const auto now = clock_.now();
  std::optional<Base> start;
  std::chrono::steady_clock::duration wait{0};
  {
    // Held only while the state is copied, so other callers are not blocked during the sleep
    // below. They may therefore replace base_ in the meantime, which the newer test allows for.
    utils::LockGuard lock(mutex_);
    if (base_) {
      const auto age = now - base_->at;
      if (age < kMinWindow) {
        if (last_window_) return *last_window_;
        start = base_;
        wait = kMinWindow - age;
      } else if (age <= kMaxWindow) {
        start = base_;
      }
    }
  }
  if (!start) {
    const auto times = read_cpu_times(proc_);
    // Without a first reading there is nothing to measure, and the answer is 0 with the state left
    // alone.
    if (!times) return 0.0;
    start = Base{*times, now};
    wait = kMinWindow;
  }
  if (wait > std::chrono::steady_clock::duration::zero()) clock_.sleep(wait);
  const auto end = read_cpu_times(proc_);
  const auto at = clock_.now();
  utils::LockGuard lock(mutex_);
  if (!end) return last_window_.value_or(0.0);
  // False when another call stored a later baseline during this one's sleep. This call then still
  // returns its own result but does not put the baseline back in time.
  const bool newer = !base_ || base_->at <= at;
  // Counters that went backwards (a restored snapshot) make a new base and no window.
  if (end->total < start->times.total || end->busy < start->times.busy) {
    if (newer) base_ = Base{*end, at};
    return last_window_.value_or(0.0);
  }
  const auto total = end->total - start->times.total;
  // No ticks between the readings would mean dividing by zero. Otherwise busy 150 to 200 over a
  // total of 1000 to 1200 gives 50 / 200 = 25 percent.
  const double usage = total == 0
                           ? 0.0
                           : std::min(100.0, static_cast<double>(end->busy - start->times.busy) /
                                                 static_cast<double>(total) * 100.0);
  if (newer) {
    // The end of this window is the start of the next, so regular callers need no sleep as long as
    // their interval lies between the two window limits.
    base_ = Base{*end, at};
    last_window_ = usage;
  }
  return usage;
}

std::optional<std::vector<DiskTraffic>> LocalSampler::disk_traffic() const {
  // A sampler built without a sys path cannot tell whole disks from partitions and gives no disk
  // traffic.
  if (!sys_) return std::nullopt;
  return read_disk_traffic(proc_, *sys_);
}

MachineReading LocalSampler::read() {
  MachineReading r;
  // Comes first because it may sleep; the figures after it are then read close together, once the
  // wait is over.
  r.cpu_usage = cpu_usage();
  r.cores = count_processors(proc_);
  r.load_average = read_load_average(proc_);
  r.memory = read_memory(proc_);
  r.disks = list_block_mounts(proc_, space_);
  // The root filesystem leads when it is block-backed.
  const auto root = std::find_if(r.disks.begin(), r.disks.end(),
                                 [](const MountedDisk& d) { return d.mount_point == "/"; });
  // Moves the root entry to the front and keeps the others in order: /boot, /home, / becomes /,
  // /boot, /home.
  if (root != r.disks.end()) std::rotate(r.disks.begin(), root, root + 1);
  r.interfaces = read_interfaces(proc_, sys_);
  return r;
}

}  // namespace quorvanta::services::monitoring

namespace {
using quorvanta::json::field;
using namespace quorvanta::services::monitoring;
// The strings are the JSON keys and are independent of the member names, so renaming a member does
// not change the output but editing a string does.
constexpr auto kMemoryFields = std::make_tuple(
    field("total", &MemoryMetrics::total), field("used", &MemoryMetrics::used),
    field("available", &MemoryMetrics::available), field("percentage", &MemoryMetrics::percentage));
constexpr auto kCpuFields =
    std::make_tuple(field("cores", &CpuMetrics::cores), field("usage", &CpuMetrics::usage),
                    field("load_average", &CpuMetrics::load_average));
constexpr auto kDiskFields = std::make_tuple(
    field("total", &DiskMetrics::total), field("used", &DiskMetrics::used),
    field("available", &DiskMetrics::available), field("percentage", &DiskMetrics::percentage));
constexpr auto kNetworkFields = std::make_tuple(field("bytes_in", &NetworkMetrics::bytes_in),
                                                field("bytes_out", &NetworkMetrics::bytes_out),
                                                field("packets_in", &NetworkMetrics::packets_in),
                                                field("packets_out", &NetworkMetrics::packets_out));
// Its members are themselves records, so the nested objects take their keys from the four tables
// above.
constexpr auto kResourceFields = std::make_tuple(
    field("memory", &SystemResourceMetrics::memory), field("cpu", &SystemResourceMetrics::cpu),
    field("disk", &SystemResourceMetrics::disk), field("network", &SystemResourceMetrics::network));
}  // namespace

// These stand outside the namespaces, hence the fully qualified types. Each one pairs a type with
// its field table, and the tables can stay in the unnamed namespace because they are used in this
// same source file.
QV_JSON_RECORD_IMPL(quorvanta::services::monitoring::MemoryMetrics, "MemoryMetrics", kMemoryFields)
QV_JSON_RECORD_IMPL(quorvanta::services::monitoring::CpuMetrics, "CpuMetrics", kCpuFields)
QV_JSON_RECORD_IMPL(quorvanta::services::monitoring::DiskMetrics, "DiskMetrics", kDiskFields)
QV_JSON_RECORD_IMPL(quorvanta::services::monitoring::NetworkMetrics, "NetworkMetrics",
                    kNetworkFields)
QV_JSON_RECORD_IMPL(quorvanta::services::monitoring::SystemResourceMetrics, "SystemResourceMetrics",
                    kResourceFields)
