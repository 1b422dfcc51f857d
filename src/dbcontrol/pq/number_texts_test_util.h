// Counter texts for tests of number parsing: plain decimals that the quick
// path reads (with leading zeros, 15 digits, a point in every place), and
// forms it leaves to the full parse (16 or 17 digits, exponents, signs, a
// point at an end, empty, junk, blanks).
#ifndef QX_DBCONTROL_PQ_NUMBER_TEXTS_TEST_UTIL_H_
#define QX_DBCONTROL_PQ_NUMBER_TEXTS_TEST_UTIL_H_

namespace qx::pq::testutil {

inline constexpr const char* kNumberTexts[] = {
    "0",
    "7",
    "007",
    "12.5",
    "0.1",
    "0.3",
    "2.675",
    "123456789.012345",
    "999999999999999",
    "1234567890123456",
    "0.0000000000001",
    "1e5",
    "-3",
    ".5",
    "5.",
    "",
    "x",
    "1.2.3",
    "NaN",
    "1 ",
    "00000000000000001",
    "9007199254740993",
};

}  // namespace qx::pq::testutil

#endif  // QX_DBCONTROL_PQ_NUMBER_TEXTS_TEST_UTIL_H_
