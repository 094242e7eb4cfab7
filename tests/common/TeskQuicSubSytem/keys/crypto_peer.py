"""An independent peer for the toolkit's tests. Arguments and results are hexadecimal."""

import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def curve25519(public):
    key = x25519.X25519PrivateKey.generate()
    secret = key.exchange(x25519.X25519PublicKey.from_public_bytes(public))
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw), secret


def nist(curve, public):
    key = ec.generate_private_key(curve)
    secret = key.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(curve, public))
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint), secret


def open_record(key, record):
    number, ciphertext, tag = record[:8], record[8:-12], record[-12:]
    mode = modes.GCM(b"QbTx" + number, tag, min_tag_length=12)
    decryptor = Cipher(algorithms.AES(key), mode).decryptor()
    decryptor.authenticate_additional_data(number)
    return [decryptor.update(ciphertext) + decryptor.finalize()]


def provision(password, salt, message):
    return [hmac.digest(hashlib.pbkdf2_hmac("sha256", password, salt, 21122), message, "sha256")]


OPERATIONS = {
    "curve25519": curve25519,
    "p256": lambda public: nist(ec.SECP256R1(), public),
    "p521": lambda public: nist(ec.SECP521R1(), public),
    "open": open_record,
    "provision": provision,
}

print(*(value.hex() for value in OPERATIONS[sys.argv[1]](*map(bytes.fromhex, sys.argv[2:]))))
