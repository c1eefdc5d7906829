#!/usr/bin/env python3
"""A vault server's first steps on vault-storage, from Python through ctypes.

Starts a store, registers a user, finds it by e-mail, saves a cipher, reads
the user's sync document through an _alloc variant (released with
vault_free), and reads the error code of a refused registration and of an
unknown login, as a server maps them to its answers.

    python3 vault_example.py [--library PATH] [--root DIR]

--library defaults to the installed libvault-storage.so.0; --root to a fresh
temporary directory that is removed at the end. Exit 0 when every step gave
what the header promises.

Results and error state belong to the calling OS thread. A Python thread is
one OS thread, so a call and the reads of its error, made one after the
other on the same Python thread, always agree, also while other threads
call the library (ctypes releases the GIL during each call).
"""
import argparse
import ctypes
import json
import sys
import tempfile

# The error codes of the header (VAULT_E_*) that this example branches on.
VAULT_E_NOT_FOUND = 3
VAULT_E_EXISTS = 4
VAULT_ID_BUFFER_SIZE = 37
VAULT_HASH_BUFFER_SIZE = 128
VAULT_KEY_BUFFER_SIZE = 512


def load(path):
    """The library with the signatures this example calls."""
    lib = ctypes.CDLL(path)
    c_char_p, c_int32, c_uint32 = ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32
    sigs = {
        "vault_storage_init": (c_int32, [c_char_p]),
        "vault_storage_cleanup": (None, []),
        "vault_storage_last_error": (c_char_p, []),
        "vault_storage_last_error_code": (c_int32, []),
        "vault_storage_last_errno": (c_int32, []),
        "vault_user_create": (c_int32, [c_char_p, c_char_p, c_uint32, c_char_p, ctypes.c_char_p]),
        "vault_user_find_by_email": (c_int32, [c_char_p, ctypes.c_char_p, ctypes.POINTER(c_uint32),
                                               ctypes.c_char_p, ctypes.c_char_p]),
        "vault_cipher_save": (c_int32, [c_char_p, c_char_p, ctypes.c_char_p]),
        # The _alloc variant hands out a heap text: take it as a raw pointer
        # (not c_char_p, which would copy it and lose the pointer to free).
        "vault_sync_generate_json_alloc": (c_int32, [c_char_p, ctypes.POINTER(ctypes.c_void_p),
                                                     ctypes.POINTER(ctypes.c_size_t)]),
        "vault_free": (None, [ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


class Vault:
    """Thin wrappers that turn the library's statuses into Python values."""

    def __init__(self, lib):
        self.lib = lib

    def error(self):
        """The calling thread's last message, code and errno."""
        return (self.lib.vault_storage_last_error().decode(), self.lib.vault_storage_last_error_code(),
                self.lib.vault_storage_last_errno())

    def check(self, rc, what):
        if rc == -1:
            message, code, err = self.error()
            raise RuntimeError(f"{what}: {message} (code {code}, errno {err})")
        return rc

    def register(self, email, hash_, kdf, key):
        """The new user id, or None when the e-mail is registered already."""
        out = ctypes.create_string_buffer(VAULT_ID_BUFFER_SIZE)
        rc = self.check(self.lib.vault_user_create(email.encode(), hash_.encode(), kdf, key.encode(), out),
                        "register")
        return out.value.decode() if rc == 0 else None

    def find(self, email):
        """(user id, KDF iterations, hash, key), or None for an unknown e-mail."""
        uid = ctypes.create_string_buffer(VAULT_ID_BUFFER_SIZE)
        kdf = ctypes.c_uint32(0)
        hash_ = ctypes.create_string_buffer(VAULT_HASH_BUFFER_SIZE)
        key = ctypes.create_string_buffer(VAULT_KEY_BUFFER_SIZE)
        rc = self.check(self.lib.vault_user_find_by_email(email.encode(), uid, ctypes.byref(kdf), hash_, key),
                        "find")
        if rc == 1:
            return None
        return uid.value.decode(), kdf.value, hash_.value.decode(), key.value.decode()

    def save_cipher(self, uid, document):
        out = ctypes.create_string_buffer(VAULT_ID_BUFFER_SIZE)
        self.check(self.lib.vault_cipher_save(uid.encode(), json.dumps(document).encode(), out), "save")
        return out.value.decode()

    def sync(self, uid):
        """The sync document, parsed; the heap text is released at once."""
        text = ctypes.c_void_p()
        length = ctypes.c_size_t()
        rc = self.check(self.lib.vault_sync_generate_json_alloc(uid.encode(), ctypes.byref(text),
                                                                 ctypes.byref(length)), "sync")
        if rc == 1:
            return None
        try:
            return json.loads(ctypes.string_at(text.value, length.value))
        finally:
            self.lib.vault_free(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--library", default="libvault-storage.so.0")
    ap.add_argument("--root")
    args = ap.parse_args()
    lib = load(args.library)
    vault = Vault(lib)
    with tempfile.TemporaryDirectory(prefix="vault-python-") as tmp:
        root = args.root or f"{tmp}/store"
        vault.check(lib.vault_storage_init(root.encode()), "init")
        try:
            uid = vault.register("ada@example.com", "client-made-hash", 600000, "client-made-key")
            assert uid and len(uid) == 36, uid
            print(f"registered ada@example.com as {uid}")

            # A second registration of the e-mail: 1, and the code says why.
            assert vault.register("ADA@example.com", "h", 1, "k") is None
            message, code, err = vault.error()
            assert (message, code, err) == ("create: email already registered", VAULT_E_EXISTS, 0), vault.error()
            print(f"registering it again: {message} (code {code}, a server answers 409)")

            found = vault.find("ada@example.com")
            assert found == (uid, 600000, "client-made-hash", "client-made-key"), found
            print(f"login lookup: user {found[0]}, {found[1]} KDF iterations")

            # An unknown login records no message, but its own code: not
            # the 409 left from the registration above.
            assert vault.find("nobody@example.com") is None
            message, code, err = vault.error()
            assert code == VAULT_E_NOT_FOUND and err == 0, vault.error()
            assert message == "create: email already registered", message
            print(f"unknown login: code {code} (a server answers 401)")

            cid = vault.save_cipher(uid, {"id": "c1", "type": 1, "data": "client-encrypted"})
            assert cid == "c1", cid
            doc = vault.sync(uid)
            ids = [c["id"] for c in doc["ciphers"]]
            assert doc["object"] == "sync" and ids == ["c1"], doc
            print(f"sync: {len(ids)} cipher(s), profile of {doc['profile']['email']}")
        finally:
            lib.vault_storage_cleanup()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
