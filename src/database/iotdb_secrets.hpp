#pragma once
// What of an IoTDB statement may reach a log line.

#include <string>
#include <string_view>

namespace quorvanta::database {

// The statement with the text of every quoted literal that follows CREATE USER, ALTER USER or
// PASSWORD (words in any case, outside literals and backquoted names) replaced by ***, so that
// CREATE USER u 'secret' is logged as CREATE USER u '***'.
std::string redact_iotdb_secrets(std::string_view statement);

}  // namespace quorvanta::database
