#pragma once

// Writes the PEM copies of the program's CA and instance certificates beside their DER files
// where they are missing; true when both copies exist afterwards.
bool createPemFormatCertificates();
