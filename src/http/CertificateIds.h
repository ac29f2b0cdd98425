#pragma once

#include <string>
#include <string_view>

// A certificate is named in requests by the SHA-1 fingerprint of its DER form: 40 hexadecimal
// digits, optionally separated by colons. Ids taken from a request are checked before any file is
// looked at, so that no other text can reach a file name.
bool isCertificateId(std::string_view id);

// 400 with the error body "Invalid certificate id [<id>]."
unsigned refuseCertificateId(const std::string& id, std::string& responseBody);
