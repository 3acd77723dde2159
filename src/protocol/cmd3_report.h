// The first report (CMD3) and its acknowledgement. ReportClient::SendCMD3 (declared
// with the client) sends it on the first-report thread.
#pragma once

#include <string>

// The CMD3 text, keys in ascending byte order. Logged as "cmd3=...".
std::string BuildCmd3Text();

// Reads an acknowledgement ("key"/"data", the data enciphered "nRet"/"Config") into
// the process-wide ServerConfig. The configuration is left alone unless the inner
// pairs were read; from then on nRet is set whatever the document holds. False with
// the failing step's log line.
bool ParseAck(const std::string& reply);

// The verdict and configuration document of an acknowledgement, without applying
// them. False with the failing step's log line when the reply is no acknowledgement.
bool ReadAck(const std::string& reply, int* nRet, std::string* document);
bool IsAcknowledgement(const std::string& reply);

// Stores the server's full-dump request for this crash when the configuration asks
// for one; false (logged) otherwise or when it cannot be stored.
bool SetFDumpFlag();

// The answer to a first report of an earlier crash, delivered from the outbox: its
// full-dump request is stored for that crash's application and signature (taken from
// the report's own body, "Key=..&Data=.."), as the crash's own run would have stored
// it. The process-wide configuration is left alone. False (logged) when the answer
// asks for nothing or the body cannot be read.
bool ApplyLaterAck(const std::string& body, const std::string& reply);
