#include <gtest/gtest.h>

#include <string>

#include "net/DigestBeside.hpp"
#include "net/Md5.hpp"

namespace pralo::net {
namespace {

// Whatever the pieces' sizes against the ring's, the digest is that of the bytes fed, in order:
// pieces that wrap round its end, fill it to the brim, or exceed it whole.
TEST(DigestBeside, digestsEveryByteFedInOrderWhateverThePieces) {
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    const struct {
        std::size_t ring;
        std::size_t piece;
    } cases[] = {{7, 3}, {7, 7}, {7, 1000}, {4096, 4095}, {4096, 4097}, {1 << 20, 1 << 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE("ring " + std::to_string(c.ring) + ", pieces of " + std::to_string(c.piece));
        Md5 digest;
        {
            DigestBeside beside(digest, c.ring);
            for (std::size_t at = 0; at < bytes.size(); at += c.piece)
                beside.feed(bytes.data() + at, std::min(c.piece, bytes.size() - at));
            beside.finish();
            beside.finish();  // once finished, again changes nothing
        }
        EXPECT_EQ(digest.hex(), md5Hex(bytes));
    }
}

// What is fed before it ends counts even without `finish`: the digest is whole once it is gone.
TEST(DigestBeside, endingFinishesWhatWasFed) {
    const std::string bytes(3000, 'x');
    Md5 digest;
    digest.update("head", 4);  // fed inline before the thread took over
    {
        DigestBeside beside(digest, 64);
        beside.feed(bytes.data(), bytes.size());
    }
    EXPECT_EQ(digest.hex(), md5Hex("head" + bytes));
}

}  // namespace
}  // namespace pralo::net
