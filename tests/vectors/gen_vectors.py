#!/usr/bin/env python3
"""Key-derivation vectors for the core's C++ tests, computed with python3-cryptography
from the protocol's description alone (no C++ code involved).

Run:  python3 tests/vectors/gen_vectors.py > tests/vectors/crypto_vectors.hpp
"""
import base64
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def fixed(label, n=32):
    """Deterministic test bytes: SHA-256 chained from a label."""
    out = b""
    block = label.encode()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return out[:n]


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(ikm)


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def x_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, RAW_PUB)


def x_dh(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, RAW_PUB)


def ed_sign(seed, msg):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(msg)


V = []  # (name, bytes)


def put(name, value):
    V.append((name, value))


# --- HKDF ------------------------------------------------------------------------------
ikm = fixed("hkdf ikm")
put("hkdf_ikm", ikm)
put("hkdf_info", b"nolt test info")
put("hkdf_no_salt_32", hkdf(b"", ikm, b"nolt test info", 32))
put("hkdf_zero_salt_32", hkdf(b"\x00" * 32, ikm, b"nolt test info", 32))
put("hkdf_salt", fixed("hkdf salt"))
put("hkdf_salted_64", hkdf(fixed("hkdf salt"), ikm, b"nolt test info", 64))

# --- Double Ratchet key schedule ----------------------------------------------------------
sk = fixed("ratchet shared secret")
put("ratchet_sk", sk)
k = hkdf(b"", sk, b"N-OLT-v1 DoubleRatchet Init", 64)
put("ratchet_init_send_chain", k[:32])
put("ratchet_init_recv_chain", k[32:])
for side, chain in (("send", k[:32]), ("recv", k[32:])):
    for i in range(3):
        put(f"ratchet_{side}_mk{i}", hmac256(chain, b"\x01"))
        chain = hmac256(chain, b"\x02")
    put(f"ratchet_{side}_ck3", chain)
root = fixed("ratchet root")
dh_out = fixed("ratchet dh output")
rk = hkdf(root, dh_out, b"N-OLT-v1 Ratchet", 64)
put("ratchet_rk_root", root)
put("ratchet_rk_dh", dh_out)
put("ratchet_rk_new_root", rk[:32])
put("ratchet_rk_chain", rk[32:])

# --- Identity keys ------------------------------------------------------------------------
seed = fixed("client identity seed")
put("identity_seed", seed)
put("identity_ed25519_public", ed_pub(seed))
put("identity_x25519_public", x_pub(seed))  # X25519 clamps the seed itself

# --- X3DH ---------------------------------------------------------------------------------
eph = fixed("client ephemeral")
server_seed = fixed("server identity seed")
server_ix = fixed("server identity x25519")
spk = fixed("server signed prekey")
opk = fixed("server one-time prekey")
put("x3dh_ephemeral_secret", eph)
put("x3dh_ephemeral_public", x_pub(eph))
put("x3dh_server_identity_seed", server_seed)
put("x3dh_server_identity_key", ed_pub(server_seed))
put("x3dh_server_ix_secret", server_ix)
put("x3dh_server_ix_public", x_pub(server_ix))
put("x3dh_spk_secret", spk)
put("x3dh_spk_public", x_pub(spk))
put("x3dh_opk_secret", opk)
put("x3dh_opk_public", x_pub(opk))
dh1 = x_dh(seed, x_pub(spk))
dh2 = x_dh(eph, x_pub(server_ix))
dh3 = x_dh(eph, x_pub(spk))
dh4 = x_dh(eph, x_pub(opk))
put("x3dh_dh1", dh1)
put("x3dh_dh2", dh2)
put("x3dh_dh3", dh3)
put("x3dh_dh4", dh4)
concat = dh1 + dh2 + dh3
caps = lambda local, peer: struct.pack(">II", local, peer)
put("x3dh_secret_v2_caps1", hkdf(b"", concat + caps(1, 1), b"N-OLT-v2 X3DH", 32))
put("x3dh_secret_v2_caps3", hkdf(b"", concat + caps(1, 3), b"N-OLT-v2 X3DH", 32))
put("x3dh_secret_v2_caps1_opk", hkdf(b"", concat + dh4 + caps(1, 1), b"N-OLT-v2 X3DH", 32))
put("x3dh_secret_v1", hkdf(b"", concat, b"N-OLT-v1 X3DH", 32))

binding = b"nolt-identity-x25519-v1" + x_pub(server_ix)
put("x3dh_binding_signature", ed_sign(server_seed, binding))
prekey_sig = ed_sign(server_seed, x_pub(spk))
put("x3dh_prekey_signature", prekey_sig)

# --- Admission ----------------------------------------------------------------------------
def counted(b):
    return struct.pack("<I", len(b)) + b


transcript = (b"nolt-admission-transcript-v2" + counted(x_pub(seed)) + counted(x_pub(eph)) + counted(b"")
              + struct.pack("<I", 1) + counted(ed_pub(server_seed)) + counted(x_pub(server_ix)) + counted(b"")
              + counted(x_pub(spk)) + counted(prekey_sig) + struct.pack("<I", 1))
assert len(transcript) == 292
secret = hkdf(b"", concat + caps(1, 1), b"N-OLT-v2 X3DH", 32)
confirm = hkdf(b"", secret, b"nolt admission confirm v1", 32)
put("admission_transcript", transcript)
put("admission_confirm_key", confirm)
put("admission_mac", hmac256(confirm, transcript))

# --- Identity pins ------------------------------------------------------------------------
fingerprint = hashlib.sha256(ed_pub(server_seed)).digest()
pin = "ik:1:" + base64.b32encode(fingerprint).decode().rstrip("=").lower()
assert len(pin) == 57

print("// Generated by tests/vectors/gen_vectors.py (python3-cryptography). Do not edit.")
print("#pragma once")
print()
print("namespace nolt::test_vectors {")
print()
for name, value in V:
    print(f'inline constexpr const char* {name} = "{value.hex()}";')
print(f'inline constexpr const char* server_identity_pin = "{pin}";')
print()
print("}  // namespace nolt::test_vectors")
