"""A device that sends one hello to a gateway and prints what the answer says.

It is written from the description of the wire formats alone and shares no code with the
gateway, so that both cannot be wrong in the same way.

    hello_client.py PORT HOST TRANSPORT_KEY AUTH_KEY SEND_HOP RECEIVE_HOP [OPTION=TEXT | OPTION=]...

Keys are hexadecimal. The hello's first packet has the number after SEND_HOP; the gateway's
first packet is expected after RECEIVE_HOP. OPTION=TEXT replaces or adds a hello option and
OPTION= leaves it out. The result is one line of NAME=VALUE pairs.
"""

import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

NONCE_PREFIX = b"Wk7m"
TAG_SIZE = 12
OPTION_TAG_BASE = 0x525355
CRYPTO_STREAM = 1

FLAG_VERSION = 0x01
FLAG_RESET = 0x02
FLAG_CONNECTION_ID_8 = 0x0C
FLAG_PACKET_NUMBER_6 = 0x30
RESERVE_BITS = 0xC0

OPTION_HOST_ID, OPTION_CAUSE, OPTION_NONCE, OPTION_AUTH_DATA = 3, 6, 7, 8


def seal(key, number, header, plaintext):
    nonce = NONCE_PREFIX + struct.pack("<Q", number)
    encryptor = Cipher(algorithms.AES(key), modes.GCM(nonce)).encryptor()
    encryptor.authenticate_additional_data(header)
    ciphertext = encryptor.update(plaintext) + encryptor.finalize()
    return ciphertext + encryptor.tag[:TAG_SIZE]


def open_sealed(key, number, header, sealed):
    nonce = NONCE_PREFIX + struct.pack("<Q", number)
    mode = modes.GCM(nonce, sealed[-TAG_SIZE:], min_tag_length=TAG_SIZE)
    decryptor = Cipher(algorithms.AES(key), mode).decryptor()
    decryptor.authenticate_additional_data(header)
    return decryptor.update(sealed[:-TAG_SIZE]) + decryptor.finalize()


def auth_data(key, host, nonce, tag):
    return hmac.new(key, struct.pack("<I", host) + nonce + tag, hashlib.sha256).hexdigest()


def handshake_message(tag, values):
    """A tag, the count of entries, two bytes of padding, the index by rising tag, the values."""
    entries = sorted(values.items())
    index, data = b"", b""
    for entry_tag, value in entries:
        data += value
        index += struct.pack("<II", entry_tag, len(data))
    return tag + struct.pack("<HH", len(entries), 0) + index + data


def parse_handshake_message(message):
    tag = message[:4]
    (count,) = struct.unpack_from("<H", message, 4)
    values, start, previous_end = {}, 8 + 8 * count, 0
    for entry in range(count):
        entry_tag, end = struct.unpack_from("<II", message, 8 + 8 * entry)
        values[entry_tag] = message[start + previous_end:start + end]
        previous_end = end
    return tag, values


def first_packet(connection_id, number, key, hello):
    flags = FLAG_VERSION | FLAG_CONNECTION_ID_8 | FLAG_PACKET_NUMBER_6
    header = bytes([flags]) + struct.pack("<Q", connection_id) + b"Q025"
    header += number.to_bytes(6, "little")
    framed = struct.pack("<H", len(hello)) + hello
    # Private flags, then one stream frame with a length and without an offset.
    frames = b"\x00" + bytes([0x80 | 0x20]) + bytes([CRYPTO_STREAM])
    frames += struct.pack("<H", len(framed)) + framed
    return header + seal(key, number, header, frames)


def uint(data, at, size):
    return int.from_bytes(data[at:at + size], "little"), at + size


def number_length(code):
    return (1, 2, 4, 6)[code & 0x03]


def crypto_data(frames, packet_number_size):
    """The pieces of the crypto stream in a packet's frames, by offset."""
    pieces, at = {}, 1
    flags = frames[0]
    if flags & 0x02:
        at += 1
    if flags & 0x04:
        return pieces
    while at < len(frames):
        kind = frames[at]
        at += 1
        if kind & 0x80:
            stream, at = uint(frames, at, (kind & 0x03) + 1)
            code = (kind & 0x1C) >> 2
            offset, at = uint(frames, at, code + 1 if code else 0)
            if kind & 0x20:
                length, at = uint(frames, at, 2)
            else:
                length = len(frames) - at
            if stream == CRYPTO_STREAM:
                pieces[offset] = frames[at:at + length]
            at += length
        elif kind & 0x40:
            at += 1 + number_length(kind >> 2) + 2
            if not kind & 0x10:
                count, at = uint(frames, at, 1)
                at += 5 + 3 * (count - 1) if count else 0
            if kind & 0x20:
                count, at = uint(frames, at, 1)
                at += count * (number_length(kind) + 1)
                count, at = uint(frames, at, 1)
                at += count * number_length(kind >> 2)
        elif kind == 0x00:
            break
        elif kind == 0x01:
            at += 16
        elif kind == 0x02:
            at += 4
            length, at = uint(frames, at, 2)
            at += length
        elif kind == 0x03:
            at += 8
            length, at = uint(frames, at, 2)
            at += length
        elif kind == 0x04:
            at += 12
        elif kind == 0x05:
            at += 4
        elif kind == 0x06:
            at += 1 + packet_number_size
        elif kind == 0x07:
            pass
        else:
            raise ValueError("unknown frame type %d" % kind)
    return pieces


def restore_number(low, size, expected):
    epoch = 1 << (8 * size)
    candidate = expected - expected % epoch + low
    return min((candidate - epoch, candidate, candidate + epoch), key=lambda n: abs(n - expected))


def main():
    port, host = int(sys.argv[1]), int(sys.argv[2])
    transport_key, auth_key = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
    send_hop, receive_hop = int(sys.argv[5]), int(sys.argv[6])
    changes = dict(argument.split("=", 1) for argument in sys.argv[7:])

    nonce = os.urandom(32)
    texts = {1: "0", OPTION_HOST_ID: str(host), OPTION_NONCE: nonce.hex(), 17: "4242"}
    for option, text in changes.items():
        if option != str(OPTION_AUTH_DATA):
            texts[int(option)] = text
    texts = {option: text for option, text in texts.items() if text != ""}
    named = int(texts.get(OPTION_HOST_ID, "0"))
    texts[OPTION_AUTH_DATA] = changes.get(str(OPTION_AUTH_DATA)) or auth_data(
        auth_key, named, nonce, b"CHLO")
    hello = handshake_message(b"CHLO", {
        OPTION_TAG_BASE + option: text.encode() for option, text in texts.items()})

    gateway = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    gateway.settimeout(10)
    gateway.connect(("127.0.0.1", port))
    gateway.send(first_packet(host << 32, send_hop + 1, transport_key, hello))

    stream, pieces, expected, first_byte = b"", {}, receive_hop + 1, None
    while len(stream) < 2 or len(stream) < 2 + struct.unpack_from("<H", stream)[0]:
        datagram = gateway.recv(4096)
        flags = datagram[0]
        if flags & (FLAG_RESET | FLAG_VERSION):
            continue
        size = number_length(flags >> 4)
        header_size = 1 + 8 + size
        low, _ = uint(datagram, 9, size)
        number = restore_number(low, size, expected)
        # The reserve bits are set after sealing, and cleared before opening.
        header = bytes([flags & ~RESERVE_BITS]) + datagram[1:header_size]
        try:
            frames = open_sealed(transport_key, number, header, datagram[header_size:])
        except InvalidTag:
            print("error=sealed packet_number=%d" % number)
            return 1
        expected = number + 1
        found = crypto_data(frames, size)
        if found and first_byte is None:
            first_byte = flags
        pieces.update(found)
        while len(stream) in pieces:
            stream += pieces.pop(len(stream))

    tag, values = parse_handshake_message(stream[2:])
    options = {value_tag - OPTION_TAG_BASE: value.decode()
               for value_tag, value in values.items() if value_tag >= OPTION_TAG_BASE}
    signed = options.get(OPTION_AUTH_DATA) == auth_data(auth_key, named, nonce, b"SHLO")
    print("tag=%s cause=%s signed=%d reserve_bits=0x%02x" % (
        tag.rstrip(b"\x00").decode(), options.get(OPTION_CAUSE, "0"), signed, first_byte & RESERVE_BITS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
