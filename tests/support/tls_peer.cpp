// The TLS test helpers: fixed test PEM texts, scratch files, and listeners that catch a client's
// first record. Plain TCP through the platform layer, so they run the same under Wine.
#include "support/tls_peer.h"

#include <cstdio>
#include <cstring>

// openssl ecparam -name prime256v1; req -x509 -days 36500 (CA:TRUE, keyCertSign); a client
// certificate with extendedKeyUsage=clientAuth; keys in PKCS#8.
const char kTestCaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBozCCAUmgAwIBAgIUL0U1SJRitiaqETy53rJSl9y5QZcwCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTcXZSYWRDbGllbnQgdGVzdCBDQTAgFw0yNjEyMDkxMjI2NTVa\n"
    "GA8yMTI2MTExNTEyMjY1NVowHjEcMBoGA1UEAwwTcXZSYWRDbGllbnQgdGVzdCBD\n"
    "QTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABB4QHx0Ar5wSxH3/R66YOzNuxNZM\n"
    "C7AEVpHfSNU87BnFKXz8tVRXB/we/xBmJsrK0gdl+RxGQmlUbgiDWbaZxRajYzBh\n"
    "MB0GA1UdDgQWBBRAuH2nFx1m04I0KktHYC9/zOTPzDAfBgNVHSMEGDAWgBRAuH2n\n"
    "Fx1m04I0KktHYC9/zOTPzDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIC\n"
    "BDAKBggqhkjOPQQDAgNIADBFAiBvi9pdt1ubDlnP+jxt3v9KYgyGcRA9r/tYub1D\n"
    "mRbJ8gIhAMxh8+VCf7RMb1Q4R/B68V6/mcf4fOvdeXUM9zDgYBe8\n"
    "-----END CERTIFICATE-----\n";
const char kTestClientCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBizCCATKgAwIBAgIUR9DyDHxRBXebuk7C3ud8E/GcPPkwCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTcXZSYWRDbGllbnQgdGVzdCBDQTAgFw0yNjEyMDkxMjI2NTZa\n"
    "GA8yMTI2MTExNTEyMjY1NlowEzERMA8GA1UEAwwIbmFzLnRlc3QwWTATBgcqhkjO\n"
    "PQIBBggqhkjOPQMBBwNCAAS80R/8znI7XPKKDFZwuxZtin32TO71kHDlIEkQp/VG\n"
    "rwAk9XyREN9ayM9e/2CmItO+5QjyoY19gTJq637o2lY6o1cwVTATBgNVHSUEDDAK\n"
    "BggrBgEFBQcDAjAdBgNVHQ4EFgQUwTNsEp9rSkFCF6sYxkzmRAArvHAwHwYDVR0j\n"
    "BBgwFoAUQLh9pxcdZtOCNCpLR2Avf8zkz8wwCgYIKoZIzj0EAwIDRwAwRAIgYGNu\n"
    "krIBq8j/vjK2gRE7VHz/zslRn+yLAJXZnL+9FSMCIGiV8YjI+WnW8QCVxTYgL8FO\n"
    "gMCJQMyScYxBXIucXLU5\n"
    "-----END CERTIFICATE-----\n";
const char kTestClientKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQglVZsyCq+8Cr60b2c\n"
    "ZWNVdkqALoD8UIuNJlDTlpY/6e6hRANCAAS80R/8znI7XPKKDFZwuxZtin32TO71\n"
    "kHDlIEkQp/VGrwAk9XyREN9ayM9e/2CmItO+5QjyoY19gTJq637o2lY6\n"
    "-----END PRIVATE KEY-----\n";
const char kTestOtherKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgjDHzC1oINyvc1LRY\n"
    "W31LtPZkA+arEANGAUyotizgGPahRANCAAQxcYK0Ne3fifQ1IF4Y6e4Xv8YOInrn\n"
    "PyHZa8sIFzpxeMdth6g2xbnGwI9swiSTCrSY99NU0QMYRFcMbruzrqiL\n"
    "-----END PRIVATE KEY-----\n";

TempFile::TempFile(const std::string& content) {
    std::uint32_t tag = 0;
    platform::RandomBytes(&tag, sizeof tag);
    path = "qvrad_tls_" + std::to_string(tag) + ".tmp";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
}

TempFile::~TempFile() {
    std::remove(path.c_str());
}

TcpListener::TcpListener() {
    socket = platform::TcpListenerOpen(platform::IPv4Address(platform::ParseIPv4("127.0.0.1")), 0);
    if (socket != platform::kInvalidSocket && platform::SocketLocalPort(socket, &port) != 0)
        port = 0;
}

TcpListener::~TcpListener() {
    if (socket != platform::kInvalidSocket) platform::SocketClose(socket);
}

bool TcpListener::Waiting(std::int32_t millis) const {
    return socket != platform::kInvalidSocket && platform::SocketWaitReadable(socket, millis) > 0;
}

RecordCatcher::RecordCatcher(int count, int floodMillis) {
    thread_ = std::thread([this, count, floodMillis] {
        for (int i = 0; i < count && listener_.Waiting(20000); ++i) {
            const platform::SocketHandle s = platform::SocketAccept(listener_.socket);
            if (s == platform::kInvalidSocket) return;
            Bytes record;
            std::uint8_t buffer[4096];
            // Until the record's 5-octet header and the length it gives are in, or 10 s.
            const std::int64_t deadline = platform::MonotonicMillis() + 10000;
            while (platform::MonotonicMillis() < deadline) {
                if (record.size() >= 5 && record.size() >= 5u + ((record[3] << 8) | record[4]))
                    break;
                if (platform::SocketWaitReadable(s, 1000) <= 0) continue;
                const int got = platform::SocketStreamReceive(s, buffer, sizeof buffer);
                if (got <= 0) break;
                record.insert(record.end(), buffer, buffer + got);
            }
            // Warning alerts (RFC 5246 section 7.2: alert (21), TLS 1.2 record version, length 2,
            // level warning (1), user_canceled (90)), which the TLS library reads and ignores:
            // many in a row.
            std::uint8_t flood[7 * 512];
            for (std::size_t at = 0; at < sizeof flood; at += 7) {
                const std::uint8_t alert[7] = {21, 3, 3, 0, 2, 1, 90};
                std::memcpy(flood + at, alert, sizeof alert);
            }
            const std::int64_t floodEnd = platform::MonotonicMillis() + floodMillis;
            if (floodMillis > 0) platform::SocketSetNonBlocking(s);
            while (platform::MonotonicMillis() < floodEnd) {
                const int sent = platform::SocketStreamSend(s, flood, sizeof flood);
                if (sent == platform::kSocketWouldBlock) {
                    platform::SocketWaitWritable(s, 50);
                    continue;
                }
                if (sent < 0) break;  // the client closed
            }
            platform::SocketClose(s);
            records_.push_back(record);
        }
    });
}

RecordCatcher::~RecordCatcher() {
    Join();
}

void RecordCatcher::Join() {
    if (thread_.joinable()) thread_.join();
}
