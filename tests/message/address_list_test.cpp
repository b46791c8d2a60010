#include <korvex/message/address_list.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::message {
namespace {

// The forms that mail readers write into To, Cc and Bcc (RFC 5322 §3.4 and
// its obsolete forms in §4.4), with the addr-specs a sender takes from them.
struct Case {
  const char* value;
  std::vector<std::string> addresses;
};

const Case kCases[] = {
    {" a@b.test", {"a@b.test"}},
    {" Anna <anna@a.test>", {"anna@a.test"}},
    {" \"Doe, John\" <john@d.test>, bert@b.test", {"john@d.test", "bert@b.test"}},
    {" anna@a.test (Anna, Sales), (comment (nested)) bert@b.test", {"anna@a.test", "bert@b.test"}},
    {" Team: a@t.test, Bea <b@t.test>;, c@c.test", {"a@t.test", "b@t.test", "c@c.test"}},
    {" undisclosed-recipients:;", {}},
    {" =?utf-8?Q?J=C3=B6rg?= <joerg@j.test>", {"joerg@j.test"}},
    {" <@relay.test,@other.test:route@r.test>", {"route@r.test"}},
    {" \"quoted local\"@q.test", {"\"quoted local\"@q.test"}},
    {" Anna\r\n <anna@a.test>,\r\n\tbert@b.test", {"anna@a.test", "bert@b.test"}},
    {" a@b.test,, ,c@d.test", {"a@b.test", "c@d.test"}},
    {"", {}},
    {" Peter <p@p.test> (the <odd> one)", {"p@p.test"}},
    // Quoted pairs inside quoted strings: an escaped quote closes nothing,
    // the white space and commas after it stay inside; an escaped backslash
    // before the closing quote escapes nothing more.
    {" \"a\\\"b\"@example.net", {"\"a\\\"b\"@example.net"}},
    {" \"a\\\" b\"@example.net", {"\"a\\\" b\"@example.net"}},
    {" \"x\\\"y, z\"@q.test, b@b.test", {"\"x\\\"y, z\"@q.test", "b@b.test"}},
    {" \"a\\\\\"@x.test, b@b.test", {"\"a\\\\\"@x.test", "b@b.test"}},
    {" <\"a\\\" b\"@example.net>", {"\"a\\\" b\"@example.net"}},
    {" \"Doe \\\"JD\\\", John\" <j@d.test>, \"a\\\\\" <k@d.test>", {"j@d.test", "k@d.test"}},
};

TEST(AddressesOfList, TakesTheAddrSpecsOfEveryFormReadersWrite) {
  for (const Case& c : kCases) {
    std::vector<platform::Text> expected(c.addresses.begin(), c.addresses.end());
    EXPECT_EQ(AddressesOfList(c.value), expected) << c.value;
  }
}

}  // namespace
}  // namespace korvex::message
