"""sign and signature on a complete archive, checked with the tools a reader will have: the
certificate made by `openssl req -x509` in the store folder, the signature checked by
`openssl cms -verify`, the list by `sha256sum -c`, the manifest by a TOML parser; a signature made
by `openssl cms -sign` read back by the program; tampering, unsigned archives and a failed sign."""
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib

from ovl_e2e import CLI, events, helper, read_bytes, write_bytes

FIXTURE = helper("survival_fixture")


def run(args, cwd=None, check=True, env=None):
    result = subprocess.run(args, cwd=cwd, capture_output=True, timeout=300, env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout.decode()}{result.stderr.decode()}")
    return result


def make_certificate(folder, name, common_name, algorithm):
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    run(["openssl", "req", "-x509", "-newkey", algorithm, "-nodes", "-days", "3650", "-subj", "/CN=" + common_name,
         "-keyout", key, "-out", cert])
    prints = {}
    for digest in ("sha1", "sha256"):
        out = run(["openssl", "x509", "-noout", "-fingerprint", "-" + digest, "-in", cert]).stdout.decode()
        prints[digest] = out.strip().split("=", 1)[1]  # upper case, colon-separated
    return cert, key, prints


def plain(fingerprint):
    return fingerprint.replace(":", "").lower()


def files_of(archive):
    return {name: read_bytes(os.path.join(archive, name)) if os.path.exists(os.path.join(archive, name)) else None
            for name in ("manifest.toml", "manifest.toml.p7s", "MANIFEST.sha256")}


def check_signing(work, env, cert):
    _, _, prints = cert
    archive = os.path.join(work, "archive")
    run([FIXTURE, "archive", archive, os.path.join(work, "raw.img")])
    shutil.copytree(archive, os.path.join(work, "unsigned"))
    original = read_bytes(os.path.join(archive, "manifest.toml"))

    result = run([CLI, "sign", archive, "--cert", prints["sha256"]], env=env)
    assert result.stdout == ("archive=" + archive + " signature=trusted signer_sha256=" + plain(prints["sha256"]) +
                             "\n").encode(), result.stdout
    manifest = read_bytes(os.path.join(archive, "manifest.toml"))
    added = (b"[signature]\nscheme = \"cms-detached-v1\"\nfile = \"manifest.toml.p7s\"\n"
             b"signer_fingerprint = \"" + plain(prints["sha256"]).encode() + b"\"\n")
    assert manifest == original + added, manifest[len(original):]
    parsed, before = tomllib.loads(manifest.decode()), tomllib.loads(original.decode())
    assert parsed.pop("signature") == {"scheme": "cms-detached-v1", "file": "manifest.toml.p7s",
                                       "signer_fingerprint": plain(prints["sha256"])}
    assert parsed == before

    run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "manifest.toml.p7s", "-content",
         "manifest.toml", "-noverify", "-out", os.devnull], cwd=archive)
    certs = run(["openssl", "pkcs7", "-inform", "DER", "-in", "manifest.toml.p7s", "-print_certs"], cwd=archive)
    assert certs.stdout.count(b"subject=") == 1, certs.stdout
    run(["sha256sum", "-c", "--strict", "--quiet", "MANIFEST.sha256"], cwd=archive)
    assert b"  manifest.toml.p7s\n" in read_bytes(os.path.join(archive, "MANIFEST.sha256"))
    print("sign: manifest.toml gained only its [signature] table; openssl cms and sha256sum -c accept the result")

    # Re-signing in porcelain mode with the same fingerprint keeps the manifest's bytes.
    result = run([CLI, "--porcelain", "sign", archive, "--cert", plain(prints["sha256"])], env=env)
    found = [e for e in events(result.stdout) if e["e"] == "result"]
    assert found == [{"e": "result", "cmd": "sign", "archive": archive, "signature": "trusted",
                      "signer_sha1": plain(prints["sha1"]), "signer_sha256": plain(prints["sha256"])}], found
    assert read_bytes(os.path.join(archive, "manifest.toml")) == manifest
    return archive


def check_verdicts(work, env, archive, cert):
    _, _, prints = cert
    sha256 = plain(prints["sha256"])
    cases = [([], b"signature=valid-untrusted signer_sha256=" + sha256.encode() + b"\n", 0),
             (["--require"], b"signature=valid-untrusted signer_sha256=" + sha256.encode() + b"\n", 0),
             (["--trusted", prints["sha256"]], b"signature=trusted signer_sha256=" + sha256.encode() + b"\n", 0),
             (["--trusted", "00" * 20, "--trusted", prints["sha1"]],
              b"signature=trusted signer_sha256=" + sha256.encode() + b"\n", 0)]
    for options, line, code in cases:
        result = run([CLI, "signature", archive] + options, env=env, check=False)
        assert (result.returncode, result.stdout) == (code, line), (options, result)

    result = run([CLI, "--porcelain", "signature", archive, "--trusted", prints["sha1"]], env=env)
    found = [e for e in events(result.stdout) if e["e"] == "result"]
    assert len(found) == 1 and list(found[0]) == ["e", "cmd", "archive", "verdict", "subject", "signer_sha1",
                                                   "signer_sha256", "detail"], found
    assert found[0]["verdict"] == "trusted" and found[0]["subject"] == "E2E Signer", found
    assert found[0]["signer_sha1"] == plain(prints["sha1"]) and found[0]["signer_sha256"] == sha256

    unsigned = os.path.join(work, "unsigned")
    for options, code in (([], 0), (["--require"], 2), (["--require-signature"], 2)):
        result = run([CLI, "signature", unsigned] + options, env=env, check=False)
        assert (result.returncode, result.stdout) == (code, b"signature=unsigned signer_sha256=\n"), (options, result)
    assert b"archive is unsigned but a signature is required" in result.stderr

    # One more line feed after signing: the declared signature is invalid, no verdict is printed.
    tampered = os.path.join(work, "tampered")
    shutil.copytree(archive, tampered)
    with open(os.path.join(tampered, "manifest.toml"), "ab") as f:
        f.write(b"\n")
    result = run([CLI, "signature", tampered, "--trusted", prints["sha1"]], env=env, check=False)
    assert result.returncode == 2 and result.stdout == b"", result
    assert b"manifest signature is invalid: verifying detached CMS signature failed (OpenSSL error" in result.stderr
    # The edit also removed the declaration: the verdict is printed and the run still fails.
    write_bytes(os.path.join(tampered, "manifest.toml"), read_bytes(os.path.join(unsigned, "manifest.toml")))
    result = run([CLI, "signature", tampered], env=env, check=False)
    assert (result.returncode, result.stdout) == (2, b"signature=invalid signer_sha256=\n"), result
    print("signature: trusted, valid-untrusted, unsigned and invalid verdicts with their exit codes")


def check_foreign_signatures(work, env, archive):
    # A signature made by the openssl tool (with its signed attributes) by a certificate outside
    # the store, over the exact manifest bytes.
    other_cert, other_key, other = make_certificate(os.path.join(work, "elsewhere"), "other", "Other Signer",
                                                    "ec:" + os.path.join(work, "p256.pem"))
    foreign = os.path.join(work, "foreign")
    shutil.copytree(os.path.join(work, "unsigned"), foreign)
    sign = ["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-in", "manifest.toml",
            "-signer", other_cert, "-inkey", other_key, "-out", "manifest.toml.p7s"]
    run(sign, cwd=foreign)
    result = run([CLI, "signature", foreign, "--trusted", other["sha1"]], env=env)
    assert result.stdout == b"signature=trusted signer_sha256=" + plain(other["sha256"]).encode() + b"\n"

    # The manifest declares the store's signer, the signature carries another certificate.
    mismatch = os.path.join(work, "mismatch")
    shutil.copytree(archive, mismatch)
    run(sign, cwd=mismatch)
    result = run([CLI, "signature", mismatch], env=env, check=False)
    assert result.returncode == 2 and result.stdout == b"", result
    assert b"manifest signer fingerprint does not match the certificate in manifest.toml.p7s" in result.stderr
    print("signature: reads what openssl cms -sign writes, and refuses a declaration of another signer")


def check_failed_sign(work, env, store):
    # A certificate in the store without its private key: the sign fails and changes nothing.
    cert, _, prints = make_certificate(os.path.join(work, "keyless"), "keyless", "Keyless", "rsa:2048")
    shutil.copy(cert, os.path.join(store, "keyless.crt"))
    archive = os.path.join(work, "unsigned")
    before = files_of(archive)
    result = run([CLI, "sign", archive, "--cert", prints["sha1"]], env=env, check=False)
    assert result.returncode == 2, result
    assert b"creating detached CMS signature (certificate may lack an accessible private key) failed" in result.stderr
    assert files_of(archive) == before and before["manifest.toml.p7s"] is None
    run(["sha256sum", "-c", "--strict", "--quiet", "MANIFEST.sha256"], cwd=archive)
    print("sign: a certificate without its key leaves all three files as they were")


def check_refusals(work, env, cert):
    # sign rebuilds MANIFEST.sha256: damage must be refused, not blessed into the list, and a
    # declaration the reader would not see as signed must leave the archive as it was.
    _, _, prints = cert
    part = "image.img.zst.part0002"

    def flip_chunk_byte(archive):
        data = bytearray(read_bytes(os.path.join(archive, part)))
        data[len(data) // 2] ^= 0x40
        write_bytes(os.path.join(archive, part), bytes(data))

    def edit_listed_file(archive):
        write_bytes(os.path.join(archive, "provenance", "B.txt"), b"edited after capture\n")

    def comment_after_value(archive):
        path = os.path.join(archive, "manifest.toml")
        write_bytes(path, read_bytes(path) + b'[signature]\nscheme = "cms-detached-v1"  # set by hand\n')

    cases = [("damaged chunk", flip_chunk_byte, b"refusing to replace MANIFEST.sha256 because chunk " +
              part.encode() + b" SHA-256 mismatch: manifest says ", True),
             ("edited listed file", edit_listed_file,
              b"refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for provenance/B.txt", True),
             ("comment after a [signature] value", comment_after_value,
              b"signed manifest.toml does not read back as signed: manifest declares an unsupported signature scheme",
              False)]
    for name, damage, message, damaged in cases:
        archive = os.path.join(work, "refused")
        shutil.rmtree(archive, ignore_errors=True)
        shutil.copytree(os.path.join(work, "unsigned"), archive)
        damage(archive)
        before = files_of(archive)
        result = run([CLI, "sign", archive, "--cert", prints["sha256"]], env=env, check=False)
        assert result.returncode == 2 and message in result.stderr, (name, result)
        assert files_of(archive) == before, name
        if damaged:  # the list still tells of the damage
            listed = run(["sha256sum", "-c", "--strict", "--quiet", "MANIFEST.sha256"], cwd=archive, check=False)
            assert listed.returncode != 0, (name, listed)
    print("sign: refuses a damaged chunk, an edited listed file and a declaration read as another scheme")


def main():
    if shutil.which("openssl") is None:
        print("skipped: the openssl tool is not installed")
        return 0
    with tempfile.TemporaryDirectory(prefix="ovl-e2e-") as work:
        data = os.path.join(work, "data")
        store = os.path.join(data, "ostrandvale", "certs")
        env = dict(os.environ, XDG_DATA_HOME=data)
        run(["openssl", "genpkey", "-genparam", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", os.path.join(work, "p256.pem")])
        cert = make_certificate(store, "signer", "E2E Signer", "rsa:2048")
        archive = check_signing(work, env, cert)
        check_verdicts(work, env, archive, cert)
        check_foreign_signatures(work, env, archive)
        check_failed_sign(work, env, store)
        check_refusals(work, env, cert)
    return 0


if __name__ == "__main__":
    sys.exit(main())
