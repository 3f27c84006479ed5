/*
 * Checks that a stream fed in pieces and a single call over the joined bytes both give the
 * expected digest.
 */
#include "quorix/sha256/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorix::sha256 {
namespace {

struct Case {
  std::vector<std::string> pieces;
  const char* hex;
};

TEST(Sha256, PiecesHashAsTheirConcatenation) {
  const std::string million(1000000, 'a');
  // The cut at 333 is not a multiple of SHA-256's 64-byte block, so a partial block must carry
  // over between updates. The last input passes its length because a plain C string would end at
  // the zero byte.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{million.substr(0, 333), million.substr(333)},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {{std::string("\0\xff", 2)},
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Case& c : cases) {
    Stream stream;
    std::string whole;
    for (const std::string& piece : c.pieces) {
      stream.Update(piece);
      whole += piece;
    }
    EXPECT_EQ(stream.Hex(), c.hex);
    EXPECT_EQ(Hex(whole), c.hex);
  }
}

}  // namespace
}  // namespace quorix::sha256
