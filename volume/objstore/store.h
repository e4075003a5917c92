// The object store contract: immutable objects named by key, read whole or by
// range and written once. The read path and block upload see only these
// interfaces; the store behind them is the signed-URL client, the service's
// proxy, or an in-memory store in tests.
//
// Optional capabilities are separate interfaces; a caller asks whether the
// configured store offers one with Offers<Cap>(store).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "volume/util/status.h"

namespace vantrel::objstore {

// Identities that callers test through any wrapping ("blk/1/2: object not found").
extern const ErrorKind ErrNotFound;  // "object not found"
extern const ErrorKind ErrExists;    // "object exists with other content"

// "%s: %w" of the key and the identity.
Status NotFound(std::string_view key);
Status Exists(std::string_view key);

// Largest object body accepted from any store: a block object is at most
// 16 MiB and a segment carries at most 8 MiB of inline blocks plus its
// operation list, so 256 MiB leaves room for the largest segment while keeping
// a reply that never ends from exhausting memory.
inline constexpr int64_t kMaxObjectBytes = int64_t{256} << 20;

// Largest declared body length that is read into one buffer of exactly that
// size; above it (or without a declared length) the body is read to its end,
// still within kMaxObjectBytes.
inline constexpr int64_t kExactBodyBytes = int64_t{64} << 20;

// Every store. Safe to call from many tasks at once; calls block on I/O.
class Store {
 public:
  virtual ~Store() = default;
  // The whole object, or an error that is ErrNotFound when it does not exist.
  virtual Result<std::string> Get(const std::string& key) = 0;
  // Stores the object; fails with ErrExists when the key holds other bytes.
  virtual Status Put(const std::string& key, std::string_view bytes) = 0;
};

struct RangeReply {
  std::string bytes;
  // The bytes are the whole object: the store ignored the range, and the
  // caller cuts the range out itself.
  bool whole = false;
};

// A store that can read part of an object.
class Ranger {
 public:
  virtual ~Ranger() = default;
  virtual Result<RangeReply> GetRange(const std::string& key, int64_t offset, int64_t length) = 0;
};

// Receives an object's bytes in order, as they arrive. An error from Add ends
// the transfer with that error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Add(std::string_view piece) = 0;
  // The object's length as its reply declares it, told once before the
  // first piece when the reply declares one. The peer's word, not a promise:
  // the transfer itself fails when the body ends short or runs over.
  virtual void Expect(int64_t length) {}
};

// A store that can hand an object over as it arrives instead of once it is
// whole, so that a reader can use its first bytes early and no buffer holds
// it all. The bytes go to the sink only from a reply that carries the object;
// a failure after some of them were handed over fails the whole call (the
// sink then holds a prefix of the object).
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual Status GetTo(const std::string& key, Sink& sink) = 0;
};

// A store that can sign download URLs ahead of use. Reports nothing.
class Presigner {
 public:
  virtual ~Presigner() = default;
  virtual void Presign(const std::vector<std::string>& keys) = 0;
};

// A store that sends the mount's client number with its requests.
class ClientNumbered {
 public:
  virtual ~ClientNumbered() = default;
  virtual void SetClient(uint32_t number) = 0;
};

// A store whose answer the commit sender copies into a Commit's Again flag.
class RowsReporter {
 public:
  virtual ~RowsReporter() = default;
  virtual bool Rows() = 0;
};

// The service's object proxy offers all three: the signed-URL store hands
// its requests to one once the service signs nothing.
class ProxyStore : public Store, public Ranger, public ClientNumbered {};

template <class Cap>
Cap* Offers(Store* s) {
  return dynamic_cast<Cap*>(s);
}

// "bytes=" first "-" last, both decimal (last = offset + length - 1).
std::string RangeHeader(int64_t offset, int64_t length);

// Collects a reply body by the store's rule: a declared length up to
// kExactBodyBytes is read into one buffer of exactly that size and a shorter
// body is an error; a larger or undeclared length is read to its end. Every
// body is capped at `cap` bytes (a reply that never ends fails instead of
// exhausting memory).
class BodyReader {
 public:
  explicit BodyReader(int64_t cap = kMaxObjectBytes) : cap_(cap) {}
  // declared: the reply's Content-Length, or -1 when it has none.
  Status Start(int64_t declared);
  Status Add(std::string_view piece);
  // The body; fails when fewer bytes came than were declared.
  Result<std::string> Finish() &&;

 private:
  int64_t cap_;
  int64_t declared_ = -1;
  std::string body_;
};

// A reply body as error texts quote it: white space trimmed at both ends.
std::string TrimSpace(std::string_view s);

// The length of a body too large to accept, as the error says it.
Status BodyTooLarge(int64_t cap);

}  // namespace vantrel::objstore
