// Text placed in HTML or XML markup (the HTML report, the desktop notification's body).
#pragma once

#include <string>
#include <string_view>

namespace ovl::core {

// Whether the apostrophe becomes &apos; (markup read as XML, which may quote attributes with it)
// or stays as it is (the report, whose values never stand in such an attribute).
enum class Apostrophe { asIs, entity };

// & < > and " become &amp; &lt; &gt; &quot;, the apostrophe as asked; every other byte is
// copied, so UTF-8 text stays as it is.
std::string escapeMarkup(std::string_view text, Apostrophe apostrophe = Apostrophe::asIs);

}  // namespace ovl::core
