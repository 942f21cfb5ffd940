// The mail of a digest that the service handed over: one row per event (or
// per standing condition, with its count and first and last time), oldest
// first, in both layouts, and a subject that gives the count and the most
// serious event ("KORVAL Manager: 64 events, 64 UPS on battery"). A digest
// of one single event keeps the mail of one event as it always was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/formats/mail_handover.h"

namespace korval::mailer {

bool IsSingleEvent(const MailDigest& digest);
std::string DigestSubject(const MailDigest& digest);
// The table layout for TableFormat 0, else the text layout.
std::vector<std::string> ComposeDigestBody(uint8_t tableFormat, const MailDigest& digest,
                                           const std::string& localAddress);
// "12 times, 10:00:05-10:01:00" for a row seen more than once; empty otherwise.
std::string RepeatText(const DigestRow& row);
// The journal's RFC 3339 time in the locale's short date and long time.
std::string LocalEventTime(const std::string& rfc3339);

}  // namespace korval::mailer
