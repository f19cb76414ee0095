#!/usr/bin/env python3
"""Makes the update tests' files in FOLDER: a test CA, TLS server certificates, a publisher
and another signer, and a 1 KiB Windows executable built byte by byte, signed with osslsigncode,
with unsigned, truncated and one-byte-flipped copies.

    make_update_fixtures.py FOLDER

Files (all in FOLDER): ca.pem, other-ca.pem (an authority nobody trusts), server.pem/.key
(127.0.0.1), wronghost.pem/.key (another name), untrusted.pem/.key (127.0.0.1 from other-ca),
publisher.pem/.key, someone.pem/.key, unsigned.exe, signed.exe, someone.exe, truncated.exe,
flipped.exe, publisher.sha1 (the publisher certificate's thumbprint, upper-case hex).
Nothing is remade while FOLDER/.stamp is newer than this script.

    make_update_fixtures.py FOLDER --release SIGNER AUTHORITY [PAD]

writes release-ca.pem (an authority named AUTHORITY) and release.exe, the executable (with PAD
bytes of data after its section, for a large installer) signed by a certificate named SIGNER that
it issued: an installer as the program's own publisher signs it.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def pe_image():
    """A minimal PE32 executable of exactly 1024 bytes: headers, one .text section, `ret`."""
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)  # e_lfanew: the PE header follows at once
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0,            # PE32, linker version
        0x200, 0, 0,             # code, initialised and uninitialised data sizes
        0x1000, 0x1000, 0x1000,  # entry point, base of code, base of data
        0x400000, 0x1000, 0x200,  # image base, section and file alignment
        6, 0, 0, 0, 6, 0,        # OS, image and subsystem versions
        0,                       # Win32VersionValue
        0x2000, 0x200, 0,        # size of image, size of headers, checksum
        3, 0,                    # console subsystem, no DLL characteristics
        0x100000, 0x1000, 0x100000, 0x1000,  # stack and heap
        0, 16)                   # loader flags, number of data directories
    optional += bytes(16 * 8)    # every data directory empty; signing fills the security one
    assert len(optional) == 224
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    headers = dos + b"PE\0\0" + coff + optional + section
    image = bytearray(headers.ljust(0x200, b"\0"))
    image += b"\xC3".ljust(0x200, b"\0")
    assert len(image) == 1024
    return bytes(image)


def cert(work, name, cn, ca=None, ca_key=None, ext=None):
    """Makes NAME.key and NAME.pem in WORK: self-signed, or issued by the authority CA / CA_KEY."""
    key, csr, pem = name + ".key", name + ".csr", name + ".pem"
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/O=Brisora Tests/CN=" + cn, cwd=work)
    extfile = name + ".ext"
    with open(os.path.join(work, extfile), "w") as f:
        f.write(ext or "")
    if ca is None:
        run("openssl", "x509", "-req", "-in", csr, "-signkey", key, "-out", pem, "-days", "3650",
            "-extfile", extfile, cwd=work)
    else:
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "3650", "-extfile", extfile, cwd=work)


CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
SIGNING_EXT = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"


def sign(work, signer, unsigned, out):
    run("osslsigncode", "sign", "-certs", signer + ".pem", "-key", signer + ".key", "-h", "sha256",
        "-n", "Brisora Setup", "-in", unsigned, "-out", out, cwd=work)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(dir=folder, prefix=".making-")
    try:
        cert(work, "ca", "Brisora Test Root CA", ext=CA_EXT)
        cert(work, "other-ca", "Nobody Trusts This CA", ext=CA_EXT)
        tls = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName="
        cert(work, "server", "127.0.0.1", "ca.pem", "ca.key", tls + "IP:127.0.0.1\n")
        cert(work, "wronghost", "elsewhere.invalid", "ca.pem", "ca.key", tls + "DNS:elsewhere.invalid\n")
        cert(work, "untrusted", "127.0.0.1", "other-ca.pem", "other-ca.key", tls + "IP:127.0.0.1\n")
        cert(work, "publisher", "Brisora Test Publisher", "ca.pem", "ca.key", SIGNING_EXT)
        cert(work, "someone", "Someone Else", "ca.pem", "ca.key", SIGNING_EXT)

        with open(os.path.join(work, "unsigned.exe"), "wb") as f:
            f.write(pe_image())
        for signer, out in (("publisher", "signed.exe"), ("someone", "someone.exe")):
            sign(work, signer, "unsigned.exe", out)
        with open(os.path.join(work, "signed.exe"), "rb") as f:
            signed = f.read()
        with open(os.path.join(work, "truncated.exe"), "wb") as f:
            f.write(signed[: len(signed) - 200])
        flipped = bytearray(signed)
        flipped[0x210] ^= 0x01  # inside the code section, which the signature's hash covers
        with open(os.path.join(work, "flipped.exe"), "wb") as f:
            f.write(flipped)
        thumb = subprocess.run(["openssl", "x509", "-in", "publisher.pem", "-noout", "-fingerprint", "-sha1"],
                               cwd=work, check=True, capture_output=True, text=True).stdout
        with open(os.path.join(work, "publisher.sha1"), "w") as f:
            f.write(thumb.strip().split("=", 1)[1].replace(":", "").upper() + "\n")

        for name in os.listdir(work):
            if name.endswith((".csr", ".ext", ".srl")):
                continue
            os.replace(os.path.join(work, name), os.path.join(folder, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(folder, ".stamp"), "w") as f:
        f.write("made\n")


def make_release(folder, signer, authority, pad=0):
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(dir=folder, prefix=".making-")
    try:
        cert(work, "release-ca", authority, ext=CA_EXT)
        cert(work, "release", signer, "release-ca.pem", "release-ca.key", SIGNING_EXT)
        with open(os.path.join(work, "unsigned.exe"), "wb") as f:
            f.write(pe_image())
            chunk = bytes(i % 251 for i in range(1 << 20))
            for start in range(0, pad, len(chunk)):
                f.write(chunk[: min(len(chunk), pad - start)])
        sign(work, "release", "unsigned.exe", "release.exe")
        for name in ("release-ca.pem", "release.exe"):
            os.replace(os.path.join(work, name), os.path.join(folder, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    release = len(sys.argv) in (5, 6) and sys.argv[2] == "--release"
    if len(sys.argv) != 2 and not release:
        print("usage: make_update_fixtures.py FOLDER [--release SIGNER AUTHORITY]", file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[1])
    stamp = os.path.join(folder, ".stamp")
    if not release and os.path.exists(stamp) and os.path.getmtime(stamp) > os.path.getmtime(__file__):
        return 0
    try:
        if release:
            make_release(folder, sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) == 6 else 0)
        else:
            make(folder)
    except subprocess.CalledProcessError as e:
        print("make_update_fixtures: %s failed: %s" % (e.cmd[0], (e.stderr or b"").decode(errors="replace").strip()),
              file=sys.stderr)
        return 1
    except FileNotFoundError as e:
        print("make_update_fixtures: %s (install openssl and osslsigncode)" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
