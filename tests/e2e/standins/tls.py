"""A throwaway certificate authority and server certificates, made with the openssl command in a
directory the caller owns. Nothing here is trusted anywhere but by the process that is told to."""

import os
import shutil
import subprocess
import tempfile


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class CertificateAuthority:
    """A CA key and self-signed certificate in `directory`; `cert_file` is what clients trust."""

    def __init__(self, directory, name="notifier test CA"):
        self.directory = directory
        self.key_file = os.path.join(directory, f"{_slug(name)}.key")
        self.cert_file = os.path.join(directory, f"{_slug(name)}.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key_file, "-out", self.cert_file, "-days", "2",
                 "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)

    def issue(self, name, alt_names=("IP:127.0.0.1", "IP:::1", "DNS:localhost")):
        """A server certificate for `alt_names`, signed by this CA: (cert_file, key_file). The
        certificate file holds the chain without the CA itself."""
        slug = _slug(name)
        key = os.path.join(self.directory, f"{slug}.key")
        csr = os.path.join(self.directory, f"{slug}.csr")
        cert = os.path.join(self.directory, f"{slug}.pem")
        ext = os.path.join(self.directory, f"{slug}.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    f"subjectAltName={','.join(alt_names)}\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", f"/CN={name}", cwd=self.directory)
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert_file, "-CAkey", self.key_file,
                 "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext,
                 cwd=self.directory)
        return cert, key


def _slug(name):
    return "".join(c if c.isalnum() else "-" for c in name)


class ScratchAuthority(CertificateAuthority):
    """A CA in a scratch directory of its own, with a certificate for the WeChat stand-in on
    loopback (`cert`, the (cert_file, key_file) pair); remove() deletes them all."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="notifier-pki-")
        super().__init__(self.scratch)
        self.cert = self.issue("wechat-standin")

    def remove(self):
        shutil.rmtree(self.scratch, ignore_errors=True)
