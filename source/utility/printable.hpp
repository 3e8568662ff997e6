#pragma once

#include <string>

// Text that came from outside, made fit to stand in a shell reply: a byte that
// could pass for a line end, a reply marker or a terminal control is written
// as \xNN.

// A client's bytes: every byte outside printable ASCII.
std::string Printable(const std::string& text);
// A peer's answer inside a listing: as Printable, and the reply markers "~"
// and "\" too.
std::string PeerText(const std::string& text);
// A name people read (a service or host name): as PeerText, except that valid
// UTF-8 sequences above 0x7F stay as they are.
std::string PeerName(const std::string& text);
