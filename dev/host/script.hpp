// The korvane-host script: one JSON object per line, each an engine event or
// a control step, sent to one actor; what comes back is printed as JSON lines.
//
//   {"action": "listMounts", "args": []}        action (args sent as CBOR)
//   {"http": {"method": "GET", "uri": "/preview/t/", "headers": {}, "body": ""}}
//                                                body: text or ["$Uint8Array", base64]
//   {"sleep": {}}   {"destroy": {}}
//   {"event": 7, "payload_hex": ""}              any kind, raw payload
//   {"end": true}   {"cancel": true}   {"grace_deadline": true}
//
// Blank lines and lines starting with "#" are skipped. "id" sets a request id
// (default: one more than the last), "timeout_ms" how long to wait for the
// reply (default 30000; 1000 for raw events, which may get none).
#pragma once

#include <iosfwd>
#include <string>

#include "dev_host.hpp"

namespace korvane::devhost {

// Runs the script against a new actor of `factory`, then ends the actor and
// shuts the plug-in down. Returns 0 when every line ran and the host saw no
// fault, 1 otherwise.
int run_script(DevHost& host, BreltActorFactory* factory, std::istream& script, std::ostream& out);

// A reply or broadcast payload as JSON for printing: CBOR byte strings
// become ["$Uint8Array", base64]; bytes that are not CBOR become {"$raw": hex}.
std::string cbor_to_display(std::span<const std::uint8_t> bytes);

}  // namespace korvane::devhost
