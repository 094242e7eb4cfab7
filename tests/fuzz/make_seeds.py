#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets, each built by hand from the wire formats.

Run it from anywhere; it rewrites the seeds/ folder of every target.
"""
import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target, "seeds")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def tag(text):
    return text.encode().ljust(4, b"\0")


def option(number):
    # A connection option travels under 0x525355 plus its number.
    return struct.pack("<I", 0x525355 + number)


def message(message_tag, entries):
    """A handshake message: tag, entry count, two zero bytes, index of (tag, end offset), values."""
    entries = sorted(entries, key=lambda e: struct.unpack("<I", e[0])[0])
    index, values, end = b"", b"", 0
    for entry_tag, value in entries:
        end += len(value)
        index += entry_tag + struct.pack("<I", end)
        values += value
    return message_tag + struct.pack("<HH", len(entries), 0) + index + values


# The authentication data of a hello under the placeholder key, which the packet target checks.
PLACEHOLDER_KEY = b"9051906290519062"
NONCE = bytes([0xAB] * 32)
AUTH = hmac.new(PLACEHOLDER_KEY, struct.pack("<I", 0x105) + NONCE + b"CHLO", hashlib.sha256)

# Option values travel as text, numbers in decimal.
CHLO = message(tag("CHLO"), [
    (tag("VER"), b"Q025"),
    (tag("PAD"), b"-" * 16),
    (option(1), b"1"),
    (option(3), b"261"),
    (option(5), b"0"),
    (option(7), NONCE.hex().encode()),
    (option(8), AUTH.hexdigest().encode()),
    (option(33), b"1"),
    (option(34), b"5"),
    (option(17), b"12345678901"),
    (option(18), b"64"),
    (option(32), b"fenrow 1.0"),
])

# Handshake messages.
write("crypto_framer", "hello", b"\x07" + CHLO)
write("crypto_framer", "empty", b"\x00" + message(tag("SHLO"), []))
write("crypto_framer", "public_reset", b"\x03" + message(tag("PRST"), [
    (tag("RNON"), struct.pack("<Q", 0x1122334455667788)),
    (tag("RSEQ"), struct.pack("<Q", 9)),
    (tag("CADR"), struct.pack("<H", 2) + bytes([127, 0, 0, 1]) + struct.pack("<H", 3000)),
]))
write("crypto_framer", "nested", b"\x3f" + message(tag("SCFG"), [
    (tag("SCFG"), message(tag("SCFG"), [(tag("AEAD"), tag("AESG") + tag("SM4G"))])),
    (tag("ICSL"), struct.pack("<I", 30)),
]))
write("crypto_framer", "two_in_a_row", b"\x01" + CHLO + message(tag("SHLO"), [(tag("VER"), b"Q024")]))

# Packets: settings byte, then records of flags, 2-byte length and datagram.
CONNECTION_ID = struct.pack("<Q", 0x0102030405060708)


def record(datagram, flags=1):
    return bytes([flags]) + struct.pack("<H", len(datagram)) + datagram


def header(number, version=None, number_length=1):
    length_code = {1: 0x00, 2: 0x10, 4: 0x20, 6: 0x30}[number_length]
    flags = 0x0C | length_code | (0x01 if version else 0)
    return (bytes([flags]) + CONNECTION_ID + (version or b"") +
            number.to_bytes(8, "little")[:number_length])


def stream_frame(stream_id, offset, data, last=False):
    id_bytes = 1 if stream_id < 256 else 2
    kind = 0x80 | (0 if last else 0x20) | ((1 << 2) if offset else 0) | (id_bytes - 1)
    body = stream_id.to_bytes(id_bytes, "little") + (struct.pack("<H", offset) if offset else b"")
    return bytes([kind]) + body + (b"" if last else struct.pack("<H", len(data))) + data


def ack(largest):
    return bytes([0x40, 0, largest]) + struct.pack("<H", 0) + b"\x00"


def packets(version):
    hello = struct.pack("<H", len(CHLO)) + CHLO
    out = [record(header(1, version) + b"\x00" + stream_frame(1, 0, hello, last=True))]
    out.append(record(header(2) + b"\x01" + ack(1) + stream_frame(3, 0, b"layer two", last=True)))
    out.append(record(header(3) + b"\x00" + bytes([0x06, 0, 1]) + bytes([0x07]) +
                      bytes([0x04]) + struct.pack("<IQ", 3, 1 << 20) +
                      bytes([0x05]) + struct.pack("<I", 5)))
    rst = bytes([0x01]) + struct.pack("<IQI", 257, 0, 6) + (b"\x00\x00" if version == b"Q024" else b"")
    out.append(record(header(4) + b"\x00" + stream_frame(257, 0, b"app") + rst, 3))
    out.append(record(header(5) + b"\x00" + bytes([0x03]) + struct.pack("<IIH", 16, 0, 3) + b"bye" +
                      bytes([0x02]) + struct.pack("<IH", 16, 4) + b"done"))
    return b"".join(out)


write("packet_framer", "q025", b"\x01" + packets(b"Q025"))
write("packet_framer", "q024", b"\x00" + packets(b"Q024"))
# The same packets under the transport key: settings bits 1 and 2 pick the protection.
write("packet_framer", "q025_aes", b"\x03" + packets(b"Q025"))
write("packet_framer", "q024_sm4", b"\x04" + packets(b"Q024"))
rotation = packets(b"Q025")
write("packet_framer", "q025_rotation", b"\x07" + rotation + record(
    header(6) + b"\x00" + bytes([0x07]), 0x09) + record(header(7) + b"\x00" + bytes([0x07]), 1))
write("packet_framer", "unsealed_reset", b"\x01" + record(
    bytes([0x0E]) + CONNECTION_ID + message(tag("PRST"), [
        (tag("RNON"), struct.pack("<Q", 1)), (tag("RSEQ"), struct.pack("<Q", 1))]), 0))
write("packet_framer", "version_mismatch", b"\x01" + record(header(1, b"Q024") + b"\x00\x07"))
# A jump to the start of a later hop, and one of more than 5,000 that is no hop.
hello_only = record(header(1, b"Q025") + b"\x00" + stream_frame(
    1, 0, struct.pack("<H", len(CHLO)) + CHLO, last=True))
write("packet_framer", "hop", b"\x03" + hello_only +
      record(header(200001, number_length=4) + b"\x00\x07") + record(header(200002, number_length=4) + b"\x00\x07"))
write("packet_framer", "out_of_bounds", b"\x03" + hello_only + record(header(7000, number_length=2) + b"\x00\x07"))

# The relay's byte stream: chunk byte, room byte, then messages of version, type, big-endian
# length and body.
def relay(kind, body, version=1):
    return struct.pack(">BBH", version, kind, len(body)) + body


def l2_packet(target, source, payload):
    # The flags and connection id of a layer-2 packet, then its payload.
    return b"\x0c" + struct.pack("<II", target, source) + payload


versions = bytes([1] * 42) + bytes(213)
regi = relay(3, struct.pack(">III", 0x105, 0, 0)) + relay(3, struct.pack(">III", 0x106, 0, 0))
def l2_frame(packet, sequence):
    return struct.pack("<HHI", 8 + len(packet), 0xABCD, sequence) + packet


# Relay data carries whole layer-2 frames.
data = relay(6, struct.pack(">II", 0x105, 0x205) + l2_frame(l2_packet(0x105, 0x205, b"stream"), 1))
gram = relay(7, struct.pack(">II", 0x106, 0x205) + struct.pack("<I", 1) +
             l2_frame(l2_packet(0x106, 0x205, b"datagram"), 1))
keys = b"M" * 16 + b"T" * 16 + b"t" * 16 + b"A" * 16 + b"a" * 16 + b"1"
query = relay(1, struct.pack(">IIIQQQ", 0x107, 0xA1B2C3D4, 0, 100, 200, 3600) + bytes(128) +
              struct.pack(">IIII", 16, 16, 16, 1) + keys)
indication = relay(22, struct.pack(">IIB", 0x105, 0x205, 71) + b"to the client")
answers = b"".join(relay(kind, struct.pack(">III", 0x105, 0, 0)) for kind in (34, 36, 38, 40))
write("relay_stream", "registration_and_data", b"\xff\xff" + regi + data + gram + indication)
write("relay_stream", "blocked_streams", b"\x07\x00" + regi + data * 3 + gram * 3 + indication)
write("relay_stream", "narrow_streams", b"\x20\x01" + regi + data * 5 + gram * 2)
write("relay_stream", "query_answer", b"\x01\xff" + query)
# Key lengths whose sum passes 32 bits, and keys of other lengths and suites.
wrapping = relay(1, struct.pack(">IIIQQQ", 0x107, 0xA1B2C3D4, 0, 100, 200, 3600) + bytes(128) +
                 struct.pack(">IIII", 16, 0x80000000, 0x80000000, 1) + keys)
odd_keys = b"M" * 5 + b"T" * 20 + b"t" * 20 + b"A" * 3 + b"a" * 3 + b"3"
uneven = relay(1, struct.pack(">IIIQQQ", 0x107, 0xA1B2C3D4, 2, 100, 200, 0) + bytes(128) +
               struct.pack(">IIII", 5, 20, 3, 1) + odd_keys)
write("relay_stream", "query_answer_lengths", b"\x03\xff" + wrapping + uneven)
write("relay_stream", "gateway_and_keys", b"\x00\xff" + relay(42, bytes(4) + versions) + answers +
      relay(20, b"") + relay(5, b"") + relay(17, struct.pack(">III", 0x106, 0, 7)))
write("relay_stream", "split_and_unknown", b"\x00\xff" + relay(45, b"x" * 10) + relay(6, b"\x00"))

# Stream channels: settings byte, then records of stream byte, 2-byte length and bytes.
STREAMS = {2: 0, 3: 1, 4: 2, 5: 3, 7: 4, 8: 5, 9: 6, 10: 7, 256: 8}


def chunk(stream, data, at_once=False, new_key_opened=False, relay_took_keys=False):
    flags = (0x10 if at_once else 0) | (0x20 if new_key_opened else 0) | (0x40 if relay_took_keys else 0)
    return bytes([STREAMS[stream] | flags]) + struct.pack("<H", len(data)) + data


def control(kind, data, target=0x02, source=0x105):
    # Length, then target and source host ids, the type and the user data, little-endian.
    return struct.pack("<HII", 9 + len(data), target, source) + bytes([kind]) + data


def transfer(kind, payload):
    return struct.pack("<IBBBB", len(payload), 0xAB, 1, 1, kind) + payload


def slot(text):
    return struct.pack("<I", len(text)) + text.ljust(32, b"\0")[:32]


HOST = struct.pack("<I", 0x105)


def rotation_auth(nonce, public_key):
    # Under the master key, which both managers start with: the placeholder key.
    return hmac.new(PLACEHOLDER_KEY, HOST + nonce + public_key, hashlib.sha256).digest()


def key_request(auth):
    return (HOST + slot(b"orvel.prov.0.1") + slot(b"LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA") +
            slot(b"n" * 32) + slot(b"k" * 32) + slot(b"a" * 32) + slot(b"Curve25519") +
            slot(b"P" * 32) + struct.pack("<I", len(auth)) + auth)


def key_response(auth):
    return (HOST + struct.pack("<i", 0) + slot(b"orvel.prov.0.1") +
            slot(b"LUMO_ECDH_PSK_WITH_SM4_SM3") + slot(b"n" * 32) + slot(b"s" * 32) +
            slot(b"Curve25519") + slot(b"Q" * 32) + struct.pack("<I", len(auth)) + auth)


request = key_request(b"H" * 32)
response = key_response(b"H" * 32)
signed_request = key_request(rotation_auth(b"n" * 32, b"P" * 32))
signed_response = key_response(rotation_auth(b"s" * 32, b"Q" * 32))
write("stream_channels", "frames", b"\x00" + chunk(3, l2_frame(l2_packet(2, 0x105, b"up"), 1)) +
      chunk(7, l2_frame(l2_packet(2, 0x105, b"gram"), 1) + l2_frame(l2_packet(2, 0x105, b"2"), 2)) +
      chunk(3, l2_frame(l2_packet(2, 0x105, b"split"), 2)[:5]) +
      chunk(3, l2_frame(l2_packet(2, 0x105, b"split"), 2)[5:], True))
write("stream_channels", "indications", b"\x00" + chunk(2, control(71, b"hello") + control(0x51, struct.pack("<III", 0x105, 1, 18) + struct.pack("<HH", 1, 2) + b"ok")))
write("stream_channels", "key_rotation_server", b"\x01" + chunk(10, transfer(2, request)) +
      chunk(10, transfer(1, HOST + slot(b"n" * 32))) + chunk(10, transfer(4, HOST + slot(b"n" * 32))))
write("stream_channels", "key_rotation_client", b"\x02" + chunk(10, transfer(0, HOST)) +
      chunk(10, transfer(3, response)) + chunk(10, transfer(1, HOST + slot(b"n" * 32))))
# Requests and answers that authenticate, so that the keys are derived and the rotation runs on.
write("stream_channels", "signed_rotation_server", b"\x01" + chunk(10, transfer(2, signed_request)) +
      chunk(10, transfer(1, HOST + slot(b"n" * 32)), new_key_opened=True, relay_took_keys=True) +
      chunk(10, transfer(4, HOST + slot(b"n" * 32))))
write("stream_channels", "signed_rotation_client", b"\x02" + chunk(10, transfer(0, HOST)) +
      chunk(10, transfer(3, signed_response), new_key_opened=True) +
      chunk(10, transfer(1, HOST + slot(b"n" * 32))))
write("stream_channels", "records_and_filler", b"\x00" + chunk(5, bytes(64)) + chunk(9, b"\xff" * 100) +
      chunk(256, b"application bytes") + chunk(4, b"wrong way"))
