#include "core/markup_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace ovl::core {
namespace {

// The four characters markup must not hold raw, and the apostrophe only where asked; control
// bytes, invalid and valid UTF-8 go through as they are.
TEST(MarkupEscape, EscapesFourCharactersAndTheApostropheWhereAsked) {
    struct Case {
        std::string in;
        std::string asIs;
        std::string entity;
    } cases[] = {
        {"", "", ""},
        {"plain text", "plain text", "plain text"},
        {"<a href=\"x\">&amp;</a>", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
        {"'q'", "'q'", "&apos;q&apos;"},
        {"a<b & c>'d' \"e\" \xc3\xbc", "a&lt;b &amp; c&gt;'d' &quot;e&quot; \xc3\xbc",
         "a&lt;b &amp; c&gt;&apos;d&apos; &quot;e&quot; \xc3\xbc"},
        {"caf\xc3\xa9 \x01\x7f", "caf\xc3\xa9 \x01\x7f", "caf\xc3\xa9 \x01\x7f"},
        {"bad\xff", "bad\xff", "bad\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeMarkup(c.in), c.asIs) << c.in;
        EXPECT_EQ(escapeMarkup(c.in, Apostrophe::entity), c.entity) << c.in;
    }
}

}  // namespace
}  // namespace ovl::core
