// One side of the object-transfer benchmark: uploads a local file to a bucket of a store and
// downloads it again through the S3 client registry, alternately, and prints one line per run
// ("upload_ms download_ms") and at the end the process's peak resident set ("peak_rss_kb N").
//
//   s3_transfer <endpoint> <access key> <bucket> <file> <runs>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/s3/registry.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: s3_transfer <endpoint> <access key> <bucket> <file> <runs>\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const std::string bucket = argv[3];
  const std::string file = argv[4];
  const int runs = std::atoi(argv[5]);
  quorvanta::models::S3ConnectionConfig config;
  config.endpoint = argv[1];
  config.access_key = argv[2];
  config.secret_key = argv[2];
  config.use_ssl = false;
  config.path_style = true;
  quorvanta::database::S3ClientManager registry;
  registry.create_s3_client("bench", config);
  const std::string copy = file + ".downloaded";
  try {
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      registry.upload_s3_file("bench", bucket, "object.bin", quorvanta::database::NamedFile{file},
                              "application/octet-stream");
      const auto uploaded = Clock::now();
      registry.download_s3_file("bench", bucket, "object.bin", copy);
      const auto downloaded = Clock::now();
      const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      std::printf("%.1f %.1f\n", ms(uploaded - start), ms(downloaded - uploaded));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer failed: %s\n", e.what());
    return 1;
  }
  if (std::filesystem::file_size(copy) != std::filesystem::file_size(file)) {
    std::fprintf(stderr, "the downloaded copy differs in size\n");
    return 1;
  }
  // VmHWM, not ru_maxrss: the latter keeps the peak of the process image before exec (the
  // benchmark's Python parent).
  std::ifstream status("/proc/self/status");
  long peak = -1;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  std::printf("peak_rss_kb %ld\n", peak);
  return 0;
}
