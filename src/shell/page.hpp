#pragma once
// The small page the command channel serves at "/": it shows that calls and events get through.

#include <string>

namespace quorvanta::shell {

struct Page {
  std::string html;
  // "'sha256-…'": the inline script's source for the Content-Security-Policy.
  std::string script_source;
};

// Built once, on first use.
const Page& index_page();

}  // namespace quorvanta::shell
