#pragma once
// Passwords typed into the servers' user statements, masked before a statement is kept or
// logged: InfluxQL's CREATE USER … WITH PASSWORD '…' and SET PASSWORD FOR … = '…', IoTDB's
// CREATE USER u 'pw' and ALTER USER u SET PASSWORD 'pw'. The statement that runs is left as
// it is; only what is kept and logged shows the mask.

#include <string>
#include <string_view>

namespace quorvanta::utils {

// What a password literal is shown as, between its quotes.
inline constexpr std::string_view kMaskedPassword = "********";

// False when the text cannot hold such a statement (neither "user" nor "password" in it, in
// any case): a cheap test before mask_passwords.
bool may_hold_password(std::string_view text);

// The text with the password literal of every user statement in it replaced by
// kMaskedPassword, the quotes kept. The statements of the text are told apart by ";" outside
// quotes and comments, their words in any case. A literal runs to its closing quote, a
// backslash taking the next character and a doubled quote standing for itself, whichever
// server reads it; one that does not end runs to the end of the text. So the mask ends no
// earlier than the server's literal: no part of a password is left out.
std::string mask_passwords(std::string_view text);

}  // namespace quorvanta::utils
