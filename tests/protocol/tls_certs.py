"""Certificates for the report over TLS, made fresh for each run (Debian's
python3-cryptography, so run by /usr/bin/python3): a test authority whose root goes
into the private prefix's root store for the run only, and server certificates that
Wine's WinINet must accept (issued by it for the name the reporter connects to) or
refuse (self-signed, for another host name, expired).

    tls_certs.py OUT_DIR HOST   writes ca.der and, per certificate, NAME.pem / NAME.key
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def names(host):
    """The names a certificate for `host` carries. An address goes in both as an address
    and as a DNS name: Windows matches the first, Wine's WinINet only DNS names."""
    try:
        return [x509.IPAddress(ipaddress.ip_address(host)), x509.DNSName(host)]
    except ValueError:
        return [x509.DNSName(host)]


def certificate(subject_cn, key, issuer_cert, issuer_key, san, not_before, not_after, ca=False):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)])
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer_cert.subject if issuer_cert else subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = (builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    return builder.sign(issuer_key or key, hashes.SHA256())


def write(out, name, cert, key):
    with open(os.path.join(out, name + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(out, name + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def main():
    out, host = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    new_key = lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_key = new_key()
    ca = certificate("Report Test Authority", ca_key, None, None, None, NOW - DAY, NOW + 30 * DAY, ca=True)
    with open(os.path.join(out, "ca.der"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.DER))
    key = new_key()  # one server key for all: only the certificates differ
    cases = {
        "good": (ca, ca_key, names(host), NOW - DAY, NOW + 30 * DAY),
        "self_signed": (None, None, names(host), NOW - DAY, NOW + 30 * DAY),
        "wrong_host": (ca, ca_key, [x509.DNSName("reports.other.example")], NOW - DAY, NOW + 30 * DAY),
        "expired": (ca, ca_key, names(host), NOW - 400 * DAY, NOW - 35 * DAY),
    }
    for name, (issuer, issuer_key, san, start, end) in cases.items():
        write(out, name, certificate(host, key, issuer, issuer_key, san, start, end), key)


if __name__ == "__main__":
    main()
