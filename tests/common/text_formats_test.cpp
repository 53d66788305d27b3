// Time text, UUID, Base64 and UTF-8 text: the wire forms every subsystem writes and reads.
#include <gtest/gtest.h>

#include <set>

#include "common/base64.hpp"
#include "common/time_text.hpp"
#include "common/utf8_text.hpp"
#include "common/uuid.hpp"

namespace tarnu::common {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(TimeText, FormatsOffsetAndShortestExactFraction) {
  struct Case {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "2025-03-07T14:05:09+00:00"},
      {500000000, "2025-03-07T14:05:09.500+00:00"},
      {123000000, "2025-03-07T14:05:09.123+00:00"},
      {123400000, "2025-03-07T14:05:09.123400+00:00"},
      {1000, "2025-03-07T14:05:09.000001+00:00"},
      {1, "2025-03-07T14:05:09.000000001+00:00"},
      {999999999, "2025-03-07T14:05:09.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(at(2025, 3, 7, 14, 5, 9, c.ns)), c.text) << c.ns;
}

TEST(TimeText, ParsesZuluOffsetsAndFractions) {
  struct Case {
    const char* text;
    UtcTime expected;
  } cases[] = {
      {"2025-03-07T14:05:09Z", at(2025, 3, 7, 14, 5, 9)},
      {"2025-03-07T14:05:09+00:00", at(2025, 3, 7, 14, 5, 9)},
      {"2025-03-07t14:05:09z", at(2025, 3, 7, 14, 5, 9)},
      {"2025-03-07T16:05:09+02:00", at(2025, 3, 7, 14, 5, 9)},
      {"2025-03-07T00:30:00-05:30", at(2025, 3, 7, 6, 0, 0)},
      {"2025-03-07T14:05:09.5Z", at(2025, 3, 7, 14, 5, 9, 500000000)},
      {"2025-03-07T14:05:09.123456789+00:00", at(2025, 3, 7, 14, 5, 9, 123456789)},
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TimeText, RefusesWhatIsNotRfc3339) {
  for (const char* bad :
       {"", "garbage", "2025-03-07", "2025-03-07T14:05:09", "2025-03-07T14:05Z", "2025-13-07T14:05:09Z",
        "2025-02-30T14:05:09Z", "2025-03-07T24:00:00Z", "2025-03-07T14:05:09.Z", "2025-03-07T14:05:09+0200",
        "2025-03-07T14:05:09Z ", "2025/03/07T14:05:09Z", "1741356309"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(TimeText, RefusesInstantsOutsideTheClocksRangeInsteadOfWrappingAround) {
  // The clock counts nanoseconds in 64 bits: whole days from 1677-09-22 to
  // 2262-04-11T23:47:16.854775807Z. Found by fuzzing: year 0000 overflowed into another time.
  for (const char* outside : {"0000-01-01T00:00:00Z", "1600-06-01T12:00:00Z", "1677-09-21T23:59:59.999999999Z",
                              "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16-00:01", "9999-12-31T23:59:60Z"})
    EXPECT_FALSE(parse_rfc3339(outside).has_value()) << outside;
  for (const char* edge : {"1677-09-22T00:00:00+00:00", "2262-04-11T23:47:16.854775807+00:00"}) {
    auto t = parse_rfc3339(edge);
    ASSERT_TRUE(t.has_value()) << edge;
    EXPECT_EQ(format_utc(*t), edge);
  }
}

TEST(TimeText, RoundTripsItsOwnOutput) {
  auto t = at(2030, 12, 31, 23, 59, 59, 123456000);
  EXPECT_EQ(parse_rfc3339(format_utc(t)), t);
}

TEST(Uuid, NewIdsAreVersion4LowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(parse_uuid(id), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, AcceptsTheFourFormsAndGivesCanonicalText) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(form), canonical) << form;
  }
}

TEST(Uuid, RefusesOtherTextWithAReason) {
  for (const char* bad : {"", "timer-1", "12345678", "67e55044-10b1-426f-9247-bb680e5fe0c",
                          "67e55044_10b1_426f_9247_bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                          "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5-504410b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
    EXPECT_FALSE(uuid_error(bad).empty());
  }
}

TEST(Base64, MatchesTheStandardVectorsBothWays) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
}

TEST(Base64, DecoderIsStrict) {
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v====", "Z===", "Zm=v", "Zh==", "Zm9=", "Zm-_", "Zm9vYg==Zm9v", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Utf8Text, BlankTextRecognisesUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank_text("\u2003\u2028\u205f\u3000\u0085"));
  EXPECT_FALSE(is_blank_text(" x "));
  EXPECT_FALSE(is_blank_text("\u200b"));    // zero-width space is not white space
  EXPECT_FALSE(is_blank_text("\xc0\xa0"));  // an overlong encoding is no blank
  EXPECT_FALSE(is_blank_text("\xe3\x80"));  // nor is a cut-off sequence
}

}  // namespace
}  // namespace tarnu::common
