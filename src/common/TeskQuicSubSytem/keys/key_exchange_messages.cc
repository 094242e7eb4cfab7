#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"

#include <algorithm>
#include <vector>

namespace key_exchange {
namespace {

using Reader = base::LittleEndianReader;
using Writer = base::LittleEndianWriter;

constexpr size_t kSlotAreaSize = 32;

// Without the bytes of the authentication data.
constexpr size_t kKeyExpiredIndSize = 4;
constexpr size_t kPingSize = 40;
constexpr size_t kRequestSize = 260;
constexpr size_t kResponseSize = 228;

// What `write` leaves unwritten stays zero.
std::string Build(size_t size, const auto& write) {
  std::vector<uint8_t> message(size);
  Writer writer(message);
  write(writer);
  return std::string(base::AsChars(message));
}

void WriteSlot(Writer& writer, std::string_view value) {
  const std::string_view kept = value.substr(0, kSlotAreaSize);
  writer.Write<uint32_t>(value.size())
      .WriteBytes(base::AsBytes(kept))
      .WriteZeros(kSlotAreaSize - kept.size());
}

void WriteAuthData(Writer& writer, std::string_view data) {
  writer.Write<uint32_t>(data.size()).WriteBytes(base::AsBytes(data));
}

bool ReadSlot(Reader& reader, std::string& value) {
  uint32_t length;
  if (!reader.Read(length) || !reader.ReadString(kSlotAreaSize, value)) return false;
  value.resize(std::min<size_t>(length, kSlotAreaSize));
  return true;
}

bool ReadAuthData(Reader& reader, std::string& data) {
  uint32_t length;
  return reader.Read(length) && reader.ReadString(length, data);
}

}  // namespace

std::string KeyExpiredInd::Serialize() const {
  return Build(kKeyExpiredIndSize, [this](Writer& writer) { writer.Write<uint32_t>(host_id); });
}

std::optional<KeyExpiredInd> KeyExpiredInd::Parse(base::ByteSpan message) {
  KeyExpiredInd indication;
  if (!Reader(message).Read(indication.host_id)) return std::nullopt;
  return indication;
}

std::string PingWithClientNonce::Serialize() const {
  return Build(kPingSize, [this](Writer& writer) {
    writer.Write<uint32_t>(host_id);
    WriteSlot(writer, client_nonce);
  });
}

std::optional<PingWithClientNonce> PingWithClientNonce::Parse(base::ByteSpan message) {
  Reader reader(message);
  PingWithClientNonce ping;
  if (!reader.Read(ping.host_id) || !ReadSlot(reader, ping.client_nonce)) return std::nullopt;
  return ping;
}

std::string KeyExchangeReq::Serialize() const {
  return Build(kRequestSize + auth_data.size(), [this](Writer& writer) {
    writer.Write<uint32_t>(host_id);
    for (const std::string* slot : {&version, &cipher_suite, &client_nonce, &kt_nonce, &ka_nonce,
                                    &ecdh_algorithm, &public_key}) {
      WriteSlot(writer, *slot);
    }
    WriteAuthData(writer, auth_data);
  });
}

std::optional<KeyExchangeReq> KeyExchangeReq::Parse(base::ByteSpan message) {
  Reader reader(message);
  KeyExchangeReq request;
  const bool whole =
      reader.Read(request.host_id) && ReadSlot(reader, request.version) &&
      ReadSlot(reader, request.cipher_suite) && ReadSlot(reader, request.client_nonce) &&
      ReadSlot(reader, request.kt_nonce) && ReadSlot(reader, request.ka_nonce) &&
      ReadSlot(reader, request.ecdh_algorithm) && ReadSlot(reader, request.public_key) &&
      ReadAuthData(reader, request.auth_data);
  if (!whole) return std::nullopt;
  return request;
}

std::string KeyExchangeResp::Serialize() const {
  return Build(kResponseSize + auth_data.size(), [this](Writer& writer) {
    writer.Write<uint32_t>(host_id).Write<int32_t>(result);
    WriteSlot(writer, version);
    WriteSlot(writer, cipher_suite);
    WriteSlot(writer, client_nonce);
    if (result != 0) return;
    WriteSlot(writer, server_nonce);
    WriteSlot(writer, ecdh_algorithm);
    WriteSlot(writer, public_key);
    WriteAuthData(writer, auth_data);
  });
}

std::optional<KeyExchangeResp> KeyExchangeResp::Parse(base::ByteSpan message) {
  Reader reader(message);
  KeyExchangeResp response;
  const bool whole =
      reader.Read(response.host_id) && reader.Read(response.result) &&
      ReadSlot(reader, response.version) && ReadSlot(reader, response.cipher_suite) &&
      ReadSlot(reader, response.client_nonce) && ReadSlot(reader, response.server_nonce) &&
      ReadSlot(reader, response.ecdh_algorithm) && ReadSlot(reader, response.public_key) &&
      ReadAuthData(reader, response.auth_data);
  if (!whole) return std::nullopt;
  return response;
}

}  // namespace key_exchange
