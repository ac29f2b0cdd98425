#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the REST entity API reads the key of path element 0 and the paging options. None of these
// throws or recurses per character, whatever the input.

struct GetEntityKey {
    std::string entitySet;
    std::string keyText;
    uint32_t key = 0;
};

// GET: servers(12) is the set "servers" with key 12, scripts('abc') the set "scripts" with key
// text abc (key 0), scripts('12') key 12. A numeric key is the first "(" directly followed by
// digits and ")"; the name keeps its whole text when anything follows that ")" (servers(12)x).
// Elements holding a line break have no numeric key.
GetEntityKey readGetEntityKey(std::string_view element);

struct PostEntityKey {
    std::string keyText;
    int32_t key = 0;
};

// POST: the key is the first run of digits after the first "(" that a ")" follows after nothing
// but non-digits (treeNodes('svr=5') has key 5), 0 when it does not fit 32 signed bits; the key
// text is the quoted text when the element holds "('", else those digits.
PostEntityKey readPostEntityKey(std::string_view element);

// "$top" and "$skip": optional blanks and sign, then digits; what follows is ignored. A number
// outside the signed 32-bit range or no digits at all is no count. A negative number becomes a
// very large count, so a "$skip" of -1 skips every record and a "$top" of -1 takes them all.
std::optional<uint64_t> readPageCount(std::string_view text);
