/*
 * Opens TestStreams for both ends' ids and moves arriving data from a stream's sequencer into its
 * string. New streams take the session's streams_read, which decides whether OnDataAvailable reads
 * at once or leaves the data for the test to Read.
 */
#include "support/quic/test_session.h"

#include "net/quic/connection/quic_connection.h"

namespace test {

void TestStream::OnDataAvailable() {
  ++data_available_calls;
  if (!reads) return;
  received += Read(sequencer()->NumBytesCanRead());
  // Checked after reading, since the sequencer closes only once the data up to the end is
  // consumed.
  if (sequencer()->IsClosed()) OnFinRead();
}

std::string TestStream::Read(size_t limit) {
  std::string data(limit, '\0');
  const iovec iov = {data.data(), data.size()};
  data.resize(sequencer()->Readv(&iov, 1));
  return data;
}

TestSession::TestSession(std::unique_ptr<net::QuicConnection> connection,
                         const net::QuicConfig& config)
    : QuicSession(std::move(connection), config) {
  // Left to this body because crypto_stream_ does not exist yet while the base class is
  // constructed.
  Initialize();
}

TestStream* TestSession::stream(net::QuicStreamId id) {
  if (IsOwnApplicationStream(id) && !ExistStream(id) && !IsClosedStream(id)) {
    ActivateStream(std::make_unique<TestStream>(id, this, streams_read));
  }
  // The cast holds because this class makes its data streams as TestStream in all three places.
  return static_cast<TestStream*>(GetStream(id));
}

void TestSession::UseKey(net::QuicTag algorithm, std::string_view key) {
  connection()->SetEncrypter(net::ENCRYPTION_NONE, MakeEncrypter(algorithm, key));
  connection()->SetDecrypter(net::ENCRYPTION_NONE, MakeDecrypter(algorithm, key));
}

std::unique_ptr<net::ReliableQuicStream> TestSession::CreateIncomingDynamicStream(
    net::QuicStreamId id) {
  if (refuse_streams) return nullptr;
  return std::make_unique<TestStream>(id, this, streams_read);
}

TestStream* TestSession::CreateOutgoingDynamicStream() {
  if (!MayOpenOutgoingStream()) return nullptr;
  const net::QuicStreamId id = GetNextStreamId();
  ActivateStream(std::make_unique<TestStream>(id, this, streams_read));
  return stream(id);
}

}  // namespace test
