#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "net/Md5.hpp"

namespace pralo::net {

// Feeds a digest on a thread of its own, so a large body is hashed while the next pieces are
// received and written instead of in turn with them. Pieces are copied into a ring of `capacity`
// bytes, which bounds the memory whatever the sizes: a writer that gets ahead of the digest waits
// for room. The digest is whole for every byte fed once `finish` returns, and is not touched
// after it; the ring and the thread cost a large body a few MiB and one start, so small ones
// are better hashed inline.
class DigestBeside {
  public:
    // Throws std::system_error when no thread can be started.
    explicit DigestBeside(Md5& digest, std::size_t capacity = std::size_t{4} << 20);
    ~DigestBeside();  // finishes
    DigestBeside(const DigestBeside&) = delete;
    DigestBeside& operator=(const DigestBeside&) = delete;

    // Copies `size` bytes in, waiting for room as the digest catches up.
    void feed(const char* data, std::size_t size);
    // Waits until every byte fed is in the digest, then ends the thread.
    void finish();

  private:
    void run();

    Md5& digest_;
    const std::size_t capacity_;
    const std::unique_ptr<char[]> ring_;
    std::mutex lock_;  // guards the counts and flags below; the ring's bytes are theirs
    std::condition_variable fedMore_;
    std::condition_variable madeRoom_;
    std::uint64_t fed_ = 0;     // bytes copied in since the start
    std::uint64_t hashed_ = 0;  // of them, bytes in the digest: the ring holds the rest
    bool hasherWaits_ = false;
    bool writerWaits_ = false;
    bool ending_ = false;
    std::thread hasher_;  // last: started once the rest is made
};

}  // namespace pralo::net
