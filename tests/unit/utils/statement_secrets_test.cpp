#include "utils/statement_secrets.hpp"

#include <gtest/gtest.h>

namespace quorvanta::utils {
namespace {

// What is kept of a statement: the password literal of each user statement masked, in any
// case and layout, with whatever quotes and escapes the literal holds; everything else as typed.
TEST(StatementSecrets, PasswordsOfUserStatementsAreMasked) {
  const struct {
    const char* typed;
    const char* kept;
  } cases[] = {
      // InfluxQL
      {"CREATE USER admin WITH PASSWORD 's3cr\\'et' WITH ALL PRIVILEGES",
       "CREATE USER admin WITH PASSWORD '********' WITH ALL PRIVILEGES"},
      {"set password for \"bob\" = 'x'; create user c with password 'y'",
       "set password for \"bob\" = '********'; create user c with password '********'"},
      {"  Create\n\tUser \"password\" With Password 'pw;still the password'",
       "  Create\n\tUser \"password\" With Password '********'"},
      {"-- a new user\nCREATE USER u WITH PASSWORD 'a\\\\'",
       "-- a new user\nCREATE USER u WITH PASSWORD '********'"},
      {"CREATE USER u WITH PASSWORD 'unterminated", "CREATE USER u WITH PASSWORD '********"},
      {"SHOW DATABASES; SET PASSWORD FOR u = 'n3w'",
       "SHOW DATABASES; SET PASSWORD FOR u = '********'"},
      // IoTDB
      {"CREATE USER `bob` 'pa''ss'", "CREATE USER `bob` '********'"},
      {"  create   user alice \"s3cret\"", "  create   user alice \"********\""},
      {"ALTER USER bob SET PASSWORD 'n3w'", "ALTER USER bob SET PASSWORD '********'"},
      {"alter user bob set password \"n3w\"", "alter user bob set password \"********\""},
      // Whether the server takes the backslash as an escape or not, no part of it shows.
      {R"(CREATE USER u 'a\'secret')", "CREATE USER u '********'"},
      {R"(ALTER USER u SET PASSWORD 'x\')", "ALTER USER u SET PASSWORD '********"},
      // Not user statements: left alone.
      {"SELECT password FROM logins WHERE user = 'x'",
       "SELECT password FROM logins WHERE user = 'x'"},
      {"SELECT * FROM m WHERE t = 'CREATE USER u WITH PASSWORD ''p'''",
       "SELECT * FROM m WHERE t = 'CREATE USER u WITH PASSWORD ''p'''"},
      {"INSERT INTO root.u(timestamp,s) VALUES (1,'CREATE USER')",
       "INSERT INTO root.u(timestamp,s) VALUES (1,'CREATE USER')"},
      {"SHOW USERS", "SHOW USERS"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_passwords(c.typed), c.kept) << c.typed;
    // The quick test never passes over a statement that holds one.
    if (std::string(c.typed) != c.kept) {
      EXPECT_TRUE(may_hold_password(c.typed)) << c.typed;
    }
  }
  EXPECT_FALSE(may_hold_password("SELECT mean(v) FROM cpu"));
}

}  // namespace
}  // namespace quorvanta::utils
