#pragma once
// The WHATWG indexes of the multi-byte terminal encodings, shared by the output decoder and the
// input encoder so that the two directions read the very same tables.

#include <cstddef>
#include <vector>

namespace klv::decoding {

// The code point at each pointer of an index; 0 where the index has none (U+0000 is never in
// one).
struct Index {
    std::vector<char32_t> points;
    char32_t at(std::size_t pointer) const { return pointer < points.size() ? points[pointer] : 0; }
};

// index-jis0208 (Shift_JIS), without the pointers 8836-10715 that decode to private use.
const Index& jis0208();
// index-euc-kr.
const Index& euc_kr();
// index-gb18030: the two-byte codes of GBK and GB18030.
const Index& gb18030_two_byte();

}  // namespace klv::decoding
