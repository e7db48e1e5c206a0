// Who may change an object, read from its owner and DACL; the SDDL reader and writer; the locked
// folder. The rules follow Microsoft's "File Security and Access Rights", "File Access Rights
// Constants", "ACE Inheritance Rules", "How DACLs Control Access to an Object", "ACE Strings" and
// "SID Strings".
#include "platform/security.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "platform/format.hpp"

namespace velmora::security {

namespace {

// Rights of files and folders ("File Access Rights Constants"); a folder reads the first bits
// as list, add file, add subfolder and delete child.
constexpr std::uint32_t readData = 0x1;
constexpr std::uint32_t writeData = 0x2;   // a folder: add a file
constexpr std::uint32_t appendData = 0x4;  // a folder: add a subfolder
constexpr std::uint32_t deleteChild = 0x40;
constexpr std::uint32_t deleteRight = 0x10000;
constexpr std::uint32_t writeDac = 0x40000;
constexpr std::uint32_t writeOwner = 0x80000;
constexpr std::uint32_t genericAll = 0x10000000;
constexpr std::uint32_t genericExecute = 0x20000000;
constexpr std::uint32_t genericWrite = 0x40000000;
constexpr std::uint32_t genericRead = 0x80000000;
// The file object's generic mapping ("File Security and Access Rights").
constexpr std::uint32_t fileAllAccess = 0x1f01ff;
constexpr std::uint32_t fileGenericRead = 0x120089;
constexpr std::uint32_t fileGenericWrite = 0x120116;
constexpr std::uint32_t fileGenericExecute = 0x1200a0;
constexpr std::uint32_t readAndExecute = fileGenericRead | fileGenericExecute;
static_assert(readAndExecute == 0x1200a9 && (readAndExecute & readData) != 0);

std::uint32_t mapGeneric(std::uint32_t mask) {
    std::uint32_t out = mask & ~(genericAll | genericExecute | genericWrite | genericRead);
    if ((mask & genericAll) != 0) out |= fileAllAccess;
    if ((mask & genericRead) != 0) out |= fileGenericRead;
    if ((mask & genericWrite) != 0) out |= fileGenericWrite;
    if ((mask & genericExecute) != 0) out |= fileGenericExecute;
    return out;
}

// SDDL's right letters ("ACE Strings"). The directory-service letters name the same low bits
// that files use, and Windows writes them for files too ("DCLCRPCR" is 0x116). In print order.
struct Letter {
    std::string_view text;
    std::uint32_t mask;
};
constexpr Letter compoundLetters[] = {
    {"FA", fileAllAccess}, {"FR", fileGenericRead}, {"FW", fileGenericWrite}, {"FX", fileGenericExecute}};
constexpr Letter singleLetters[] = {
    {"GA", genericAll}, {"GR", genericRead}, {"GW", genericWrite}, {"GX", genericExecute}, {"CC", 0x1},
    {"DC", 0x2},        {"LC", 0x4},         {"SW", 0x8},          {"RP", 0x10},           {"WP", 0x20},
    {"DT", 0x40},       {"LO", 0x80},        {"CR", 0x100},        {"SD", deleteRight},    {"RC", 0x20000},
    {"WD", writeDac},   {"WO", writeOwner}};

struct FlagLetter {
    std::string_view text;
    std::uint32_t flag;
};
constexpr FlagLetter aceFlagLetters[] = {{"OI", objectInherit},
                                         {"CI", containerInherit},
                                         {"NP", noPropagateInherit},
                                         {"IO", inheritOnly},
                                         {"ID", inheritedAce}};

// Well-known accounts: the SDDL alias, the SID ("" for an alias relative to a domain or to the
// machine, which only the system can resolve) and the name.
struct Account {
    std::string_view alias;
    std::string_view sid;
    std::string_view name;
};
constexpr std::string_view trustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr Account accounts[] = {
    {"AA", "S-1-5-32-579", "Access Control Assistance Operators"},
    {"AC", "S-1-15-2-1", "ALL APPLICATION PACKAGES"},
    {"AN", "S-1-5-7", "ANONYMOUS LOGON"},
    {"AO", "S-1-5-32-548", "Account Operators"},
    {"AU", "S-1-5-11", "Authenticated Users"},
    {"BA", "S-1-5-32-544", "Administrators"},
    {"BG", "S-1-5-32-546", "Guests"},
    {"BO", "S-1-5-32-551", "Backup Operators"},
    {"BU", "S-1-5-32-545", "Users"},
    {"CD", "S-1-5-32-574", "Certificate Service DCOM Access"},
    {"CG", "S-1-3-1", "CREATOR GROUP"},
    {"CO", "S-1-3-0", "CREATOR OWNER"},
    {"CY", "S-1-5-32-569", "Cryptographic Operators"},
    {"ED", "S-1-5-9", "ENTERPRISE DOMAIN CONTROLLERS"},
    {"ER", "S-1-5-32-573", "Event Log Readers"},
    {"HA", "S-1-5-32-578", "Hyper-V Administrators"},
    {"IS", "S-1-5-32-568", "IIS_IUSRS"},
    {"IU", "S-1-5-4", "INTERACTIVE"},
    {"LS", "S-1-5-19", "LOCAL SERVICE"},
    {"LU", "S-1-5-32-559", "Performance Log Users"},
    {"MU", "S-1-5-32-558", "Performance Monitor Users"},
    {"NO", "S-1-5-32-556", "Network Configuration Operators"},
    {"NS", "S-1-5-20", "NETWORK SERVICE"},
    {"NU", "S-1-5-2", "NETWORK"},
    {"OW", "S-1-3-4", "OWNER RIGHTS"},
    {"PO", "S-1-5-32-550", "Print Operators"},
    {"PS", "S-1-5-10", "SELF"},
    {"PU", "S-1-5-32-547", "Power Users"},
    {"RC", "S-1-5-12", "RESTRICTED"},
    {"RD", "S-1-5-32-555", "Remote Desktop Users"},
    {"RE", "S-1-5-32-552", "Replicator"},
    {"RM", "S-1-5-32-580", "Remote Management Users"},
    {"RU", "S-1-5-32-554", "Pre-Windows 2000 Compatible Access"},
    {"SO", "S-1-5-32-549", "Server Operators"},
    {"SU", "S-1-5-6", "SERVICE"},
    {"SY", "S-1-5-18", "SYSTEM"},
    {"WD", "S-1-1-0", "Everyone"},
    {"WR", "S-1-5-33", "WRITE RESTRICTED"},
    {"CA", "", "Cert Publishers"},
    {"DA", "", "Domain Admins"},
    {"DC", "", "Domain Computers"},
    {"DD", "", "Domain Controllers"},
    {"DG", "", "Domain Guests"},
    {"DU", "", "Domain Users"},
    {"EA", "", "Enterprise Admins"},
    {"LA", "", "Administrator"},
    {"LG", "", "Guest"},
    {"PA", "", "Group Policy Creator Owners"},
    {"RS", "", "RAS and IAS Servers"},
    {"SA", "", "Schema Admins"},
    {"", trustedInstallerSid, "TrustedInstaller"},
    {"", "S-1-15-2-2", "ALL RESTRICTED APPLICATION PACKAGES"},
};

constexpr std::string_view everyone = "WD";
constexpr std::string_view creatorOwner = "CO";
constexpr std::string_view creatorGroup = "CG";
constexpr std::string_view ownerRights = "OW";
constexpr std::string_view localSystem = "SY";
constexpr std::string_view administrators = "BA";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "S-1-5-21-...": revision 1, a decimal authority below 2^48 and up to 15 decimal subauthorities,
// printed again without leading zeros; nullopt when it is no such SID.
std::optional<std::string> normalSidForm(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    std::string out = "S";
    std::size_t parts = 0;
    std::size_t i = 1;
    while (i < text.size()) {
        if (text[i] != '-') return std::nullopt;
        ++i;
        const std::size_t start = i;
        std::uint64_t value = 0;
        while (i < text.size() && isDigit(text[i])) {
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            if (value > 0xffffffffffffULL) return std::nullopt;
            ++i;
        }
        if (i == start) return std::nullopt;
        const bool revision = parts == 0;
        const bool authority = parts == 1;
        if ((revision && value != 1) || (!revision && !authority && value > 0xffffffffULL))
            return std::nullopt;
        out += '-';
        out += std::to_string(value);
        ++parts;
    }
    if (parts < 2 || parts > 17) return std::nullopt;
    return out;
}

const Account* accountOf(std::string_view sid) {
    for (const Account& a : accounts) {
        if ((!a.alias.empty() && a.alias == sid) || (!a.sid.empty() && a.sid == sid)) return &a;
    }
    return nullptr;
}

// The canonical spelling of a SID: the alias when it has one, else the normal S- form; text that
// is neither stays as it is.
std::string canonicalSid(std::string_view sid) {
    const std::optional<std::string> normal = normalSidForm(sid);
    const std::string_view key = normal ? std::string_view(*normal) : sid;
    const Account* a = accountOf(key);
    if (a != nullptr && !a->alias.empty()) return std::string(a->alias);
    return std::string(key);
}

}  // namespace

std::string sidForm(std::string_view sid) {
    const std::optional<std::string> normal = normalSidForm(sid);
    if (normal) return *normal;
    const Account* a = accountOf(sid);
    if (a != nullptr && !a->sid.empty()) return std::string(a->sid);
    return std::string(sid);
}

namespace {

Result<std::string> parseSid(std::string_view text) {
    if (text.size() >= 2 && (text[0] == 'S' || text[0] == 's') && text[1] == '-') {
        if (!normalSidForm(text)) return errorf("bad SID %q", text);
        return canonicalSid(text);
    }
    const Account* a = accountOf(text);
    if (text.size() != 2 || a == nullptr || a->alias != text) return errorf("unknown account %q", text);
    return std::string(text);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<std::uint32_t> parseRights(std::string_view text) {
    if (startsWith(text, "0x") || startsWith(text, "0X")) {
        const std::string_view digits = text.substr(2);
        std::uint32_t value = 0;
        const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (digits.empty() || status != std::errc() || end != digits.data() + digits.size()) {
            return errorf("bad rights %q", text);
        }
        return value;
    }
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string_view token = text.substr(i, 2);
        auto named = [token](const Letter& l) { return l.text == token; };
        const Letter* found = std::find_if(std::begin(compoundLetters), std::end(compoundLetters), named);
        if (found == std::end(compoundLetters)) {
            found = std::find_if(std::begin(singleLetters), std::end(singleLetters), named);
            if (found == std::end(singleLetters)) return errorf("unknown right %q", token);
        }
        mask |= found->mask;
    }
    return mask;
}

std::string hexText(std::uint32_t value) {
    char digits[8];
    char* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;  // lowercase digits
    return "0x" + std::string(digits, end);
}

// A compound letter when the mask is exactly one; else single letters when they cover it; else hex.
std::string rightsText(std::uint32_t mask) {
    for (const Letter& l : compoundLetters) {
        if (l.mask == mask) return std::string(l.text);
    }
    std::uint32_t covered = 0;
    for (const Letter& l : singleLetters) covered |= l.mask;
    if (mask == 0 || (mask & ~covered) != 0) return hexText(mask);
    std::string out;
    for (const Letter& l : singleLetters) {
        if ((mask & l.mask) != 0) out += l.text;
    }
    return out;
}

// The end of the parenthesised group that starts at `open`: nested groups and double-quoted text
// (conditional and resource-attribute ACEs of a SACL hold both) are stepped over. npos if unclosed.
std::size_t groupEnd(std::string_view s, std::size_t open) {
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool isPartStart(std::string_view s, std::size_t i) {
    return i + 1 < s.size() && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

Result<Ace> parseAce(std::string_view text) {
    const std::string_view body = text.substr(1, text.size() - 2);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t semi = body.find(';', start);
        fields.push_back(
            body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    auto fail = [text](const Error& e) { return wrap(format("ACE %q", text), e); };
    if (fields.size() != 6) return fail(errorf("%d fields, not 6", fields.size()));
    Ace ace;
    if (fields[0] == "A") {
        ace.allow = true;
    } else if (fields[0] == "D") {
        ace.allow = false;
    } else {
        // Object, callback (conditional) and audit ACEs have no place in a file's DACL that this
        // decision could read safely.
        return fail(errorf("unsupported ACE type %q (only A and D are read)", fields[0]));
    }
    for (std::size_t i = 0; i < fields[1].size(); i += 2) {
        const std::string_view token = fields[1].substr(i, 2);
        const auto found = std::find_if(std::begin(aceFlagLetters), std::end(aceFlagLetters),
                                        [token](const FlagLetter& f) { return f.text == token; });
        if (found == std::end(aceFlagLetters)) return fail(errorf("unknown ACE flag %q", token));
        ace.flags |= found->flag;
    }
    Result<std::uint32_t> mask = parseRights(fields[2]);
    if (!mask) return fail(mask.error());
    ace.mask = *mask;
    if (!fields[3].empty() || !fields[4].empty()) return fail(Error::make("object types are not read"));
    Result<std::string> sid = parseSid(fields[5]);
    if (!sid) return fail(sid.error());
    ace.sid = std::move(*sid);
    return ace;
}

struct AclFlags {
    bool isProtected = false;
    bool autoInherited = false;
    bool null = false;
};

// The flags of a "D:" or "S:" part, from `i` up to its first ACE or the next part.
Result<AclFlags> parseAclFlags(std::string_view s, std::size_t& i) {
    AclFlags flags;
    while (i < s.size() && s[i] != '(' && !isPartStart(s, i)) {
        const std::string_view rest = s.substr(i);
        if (startsWith(rest, "NO_ACCESS_CONTROL")) {
            flags.null = true;
            i += std::string_view("NO_ACCESS_CONTROL").size();
        } else if (startsWith(rest, "AI")) {
            flags.autoInherited = true;
            i += 2;
        } else if (startsWith(rest, "AR")) {
            i += 2;  // a request for automatic inheritance: it changes no one's access
        } else if (startsWith(rest, "P")) {
            flags.isProtected = true;
            i += 1;
        } else {
            std::size_t end = i;
            while (end < s.size() && s[end] != '(' && !isPartStart(s, end)) ++end;
            return errorf("unknown access list flag %q", s.substr(i, end - i));
        }
    }
    return flags;
}

// The ACE texts of a "D:" or "S:" part, from `i` up to the next part.
Result<std::vector<std::string_view>> aceTexts(std::string_view s, std::size_t& i) {
    std::vector<std::string_view> out;
    while (i < s.size() && !isPartStart(s, i)) {
        if (s[i] != '(') {
            std::size_t end = i;
            while (end < s.size() && s[end] != '(' && !isPartStart(s, end)) ++end;
            return errorf("unexpected %q after an ACE", s.substr(i, end - i));
        }
        const std::size_t close = groupEnd(s, i);
        if (close == std::string_view::npos) return errorf("unclosed ACE %q", s.substr(i));
        out.push_back(s.substr(i, close - i + 1));
        i = close + 1;
    }
    return out;
}

// The SID that starts at `i`: an S- form runs over digits and dashes, an alias is two letters.
std::string_view sidText(std::string_view s, std::size_t i) {
    if (i + 1 < s.size() && (s[i] == 'S' || s[i] == 's') && s[i + 1] == '-') {
        std::size_t end = i + 2;
        while (end < s.size() && (isDigit(s[end]) || s[end] == '-')) ++end;
        return s.substr(i, end - i);
    }
    return s.substr(i, std::min<std::size_t>(2, s.size() - i));
}

// Access one DACL walk sees. Group membership is unknown here: a deny ACE takes a right away only
// from its own SID, or from every SID when it names Everyone, and only for rights not yet decided
// for that SID (the first ACE that decides a right wins). Rights granted to Everyone or to a
// group are thus never taken away by a deny for a member: over-reporting is the safe side.
struct Grant {
    std::string sid;
    std::uint32_t allowed = 0;
    std::uint32_t denied = 0;
};

std::vector<Grant> walk(const std::vector<Ace>& aces) {
    std::vector<Grant> grants;
    std::uint32_t deniedToEveryone = 0;
    for (const Ace& ace : aces) {
        const std::uint32_t mask = mapGeneric(ace.mask);
        auto at =
            std::find_if(grants.begin(), grants.end(), [&ace](const Grant& g) { return g.sid == ace.sid; });
        if (at == grants.end()) {
            grants.push_back(Grant{ace.sid, 0, 0});
            at = grants.end() - 1;
        }
        if (ace.allow) {
            at->allowed |= mask & ~at->denied & ~deniedToEveryone;
        } else {
            at->denied |= mask & ~at->allowed;
            if (ace.sid == everyone) deniedToEveryone |= mask & ~at->allowed;
        }
    }
    return grants;
}

// The ways, in the order they are reported.
enum class Way {
    owner,
    writeFile,
    addFiles,
    addFolders,
    deleteContent,
    deleteIt,
    changeAcl,
    takeOwnership,
    changeNewFiles,
    changeNewFolders
};
constexpr std::string_view wayWords[] = {
    ownerWay,
    "may write or replace the file",
    "may add files in it",
    "may add folders in it",
    "may delete or rename what is in it",
    "may delete or rename it",
    "may change its access list",
    "may take ownership",
    "may change files that will be created in it",
    "may change folders that will be created in it",
};

struct CountedRight {
    Way way;
    std::uint32_t rights;
};
// The rights that count as a change, per scope. FILE_WRITE_ATTRIBUTES and FILE_WRITE_EA are left
// out everywhere: they change time stamps, attribute bits and extended attributes, neither what a
// file holds nor who may change it (clearing the read-only bit still leaves writing to the DACL).
// A file: its data (write or append), deleting it (and so renaming it away and putting another in
// its place), its DACL and its owner.
constexpr CountedRight fileRights[] = {{Way::writeFile, writeData | appendData},
                                       {Way::deleteIt, deleteRight},
                                       {Way::changeAcl, writeDac},
                                       {Way::takeOwnership, writeOwner}};
// A folder whose content matters: what may be put in it (a DLL beside the program, a log file
// made in advance), what in it may be deleted or renamed, the folder itself, its DACL and owner.
// What it will hold counts too, through its inheritable ACEs (see othersWhoMayChange).
constexpr CountedRight folderRights[] = {{Way::addFiles, writeData},        {Way::addFolders, appendData},
                                         {Way::deleteContent, deleteChild}, {Way::deleteIt, deleteRight},
                                         {Way::changeAcl, writeDac},        {Way::takeOwnership, writeOwner}};
// A folder above: only what lets someone rename or replace what is below. Adding a file or a
// subfolder does not: an existing one cannot be replaced by adding another of the same name.
constexpr CountedRight parentRights[] = {{Way::deleteContent, deleteChild},
                                         {Way::deleteIt, deleteRight},
                                         {Way::changeAcl, writeDac},
                                         {Way::takeOwnership, writeOwner}};

std::uint32_t countedMask(std::span<const CountedRight> table) {
    std::uint32_t mask = 0;
    for (const CountedRight& r : table) mask |= r.rights;
    return mask;
}

std::span<const CountedRight> rightsOf(Scope scope) {
    switch (scope) {
        case Scope::file:
            return fileRights;
        case Scope::folder:
            return folderRights;
        case Scope::parent:
            return parentRights;
    }
    return {};
}

class ChangerList {
public:
    void add(const std::string& sid, Way way) {
        auto at =
            std::find_if(entries_.begin(), entries_.end(), [&sid](const auto& e) { return e.first == sid; });
        if (at == entries_.end()) {
            entries_.emplace_back(sid, std::vector<Way>{});
            at = entries_.end() - 1;
        }
        if (std::find(at->second.begin(), at->second.end(), way) == at->second.end())
            at->second.push_back(way);
    }

    std::vector<Changer> take() {
        std::vector<Changer> out;
        for (auto& [sid, ways] : entries_) {
            std::sort(ways.begin(), ways.end());
            Changer c{sid, {}};
            for (const Way w : ways) c.ways.emplace_back(wayWords[static_cast<std::size_t>(w)]);
            out.push_back(std::move(c));
        }
        return out;
    }

private:
    std::vector<std::pair<std::string, std::vector<Way>>> entries_;
};

// The DACL with canonical SIDs; a null DACL reads as full access for Everyone on the object
// itself (what the new objects below it get then comes from their creators, not from it).
std::vector<Ace> daclOf(const Descriptor& d) {
    if (d.nullDacl) return {Ace{true, 0, fileAllAccess, std::string(everyone)}};
    std::vector<Ace> aces = d.dacl;
    for (Ace& a : aces) a.sid = canonicalSid(a.sid);
    return aces;
}

bool isTrustedSid(std::string_view canonical, const std::vector<std::string>& alsoTrusted) {
    if (canonical == localSystem || canonical == administrators || canonical == trustedInstallerSid)
        return true;
    return std::any_of(alsoTrusted.begin(), alsoTrusted.end(),
                       [canonical](const std::string& t) { return canonicalSid(t) == canonical; });
}

}  // namespace

Result<Descriptor> parseSddl(std::string_view sddl) {
    Descriptor d;
    bool seen[4] = {false, false, false, false};
    constexpr std::string_view partLetters = "OGDS";
    std::size_t i = 0;
    while (i < sddl.size()) {
        if (!isPartStart(sddl, i)) {
            return errorf("unknown part %q (expected O:, G:, D: or S:)", sddl.substr(i, 2));
        }
        const char part = sddl[i];
        bool& partSeen = seen[partLetters.find(part)];
        if (partSeen) return errorf("part %q given twice", sddl.substr(i, 2));
        partSeen = true;
        i += 2;
        if (part == 'O' || part == 'G') {
            const std::string_view text = sidText(sddl, i);
            Result<std::string> sid = parseSid(text);
            if (!sid) return wrap(part == 'O' ? "owner" : "group", sid.error());
            if (part == 'O') d.owner = std::move(*sid);
            i += text.size();
            continue;
        }
        Result<AclFlags> flags = parseAclFlags(sddl, i);
        if (!flags) return flags.error();
        Result<std::vector<std::string_view>> aces = aceTexts(sddl, i);
        if (!aces) return aces.error();
        if (part == 'S') continue;  // the SACL: audit and label entries, none of them grants access
        d.daclProtected = flags->isProtected;
        d.daclAutoInherited = flags->autoInherited;
        d.nullDacl = flags->null;
        if (d.nullDacl && !aces->empty())
            return Error::make("ACEs in an access list marked NO_ACCESS_CONTROL");
        for (const std::string_view text : *aces) {
            Result<Ace> ace = parseAce(text);
            if (!ace) return ace.error();
            d.dacl.push_back(std::move(*ace));
        }
    }
    if (!seen[0]) return Error::make("no owner (O:)");
    // No "D:" means the descriptor carries no DACL: everyone may do anything, as with a null one.
    if (!seen[2]) d.nullDacl = true;
    return d;
}

std::string toSddl(const Ace& ace) {
    std::string flags;
    for (const FlagLetter& f : aceFlagLetters) {
        if ((ace.flags & f.flag) != 0) flags += f.text;
    }
    return format("(%s;%s;%s;;;%s)", ace.allow ? "A" : "D", flags, rightsText(ace.mask),
                  canonicalSid(ace.sid));
}

std::string toSddl(const Descriptor& descriptor) {
    std::string out = "O:" + canonicalSid(descriptor.owner) + "D:";
    if (descriptor.daclProtected) out += "P";
    if (descriptor.daclAutoInherited) out += "AI";
    if (descriptor.nullDacl) out += "NO_ACCESS_CONTROL";
    if (!descriptor.nullDacl) {
        for (const Ace& a : descriptor.dacl) out += toSddl(a);
    }
    return out;
}

std::string accountName(std::string_view sid) {
    const std::optional<std::string> normal = normalSidForm(sid);
    const Account* a = accountOf(normal ? std::string_view(*normal) : sid);
    return a != nullptr ? std::string(a->name) : std::string(sid);
}

std::vector<Changer> othersWhoMayChange(const Descriptor& descriptor, Scope scope,
                                        const std::vector<std::string>& alsoTrusted) {
    const std::string owner = canonicalSid(descriptor.owner);
    ChangerList changers;
    // The owner may always rewrite the DACL. An OWNER RIGHTS ACE would take that implicit right
    // away; it is not believed here, so that an untrusted owner is always reported.
    if (!owner.empty() && !isTrustedSid(owner, alsoTrusted)) changers.add(owner, Way::owner);

    const std::vector<Ace> dacl = daclOf(descriptor);
    // On the object itself: every ACE but the inherit-only ones. CREATOR OWNER and CREATOR GROUP
    // there match nobody's token, so they grant nothing; OWNER RIGHTS grants to the owner.
    std::vector<Ace> effective;
    for (const Ace& a : dacl) {
        if ((a.flags & inheritOnly) != 0 || a.sid == creatorOwner || a.sid == creatorGroup) continue;
        effective.push_back(a);
        if (a.sid == ownerRights) effective.back().sid = owner;
    }
    for (const Grant& g : walk(effective)) {
        if (g.sid.empty() || isTrustedSid(g.sid, alsoTrusted)) continue;
        for (const CountedRight& r : rightsOf(scope)) {
            if ((g.allowed & r.rights) != 0) changers.add(g.sid, r.way);
        }
    }
    if (scope != Scope::folder) return changers.take();

    // What the folder will hold: a file created in it gets its OI ACEs, a subfolder its CI ACEs
    // ("ACE Inheritance Rules"); deeper down only those without NP reach, so both lists are read.
    // CREATOR OWNER and OWNER RIGHTS there stand for whoever creates the object, who needed the
    // right to add it, already counted above: they add nobody. CREATOR GROUP stands for the
    // creator's primary group, which cannot be known: it is reported as itself.
    auto inherited = [&](std::uint32_t inheritFlag, bool deeper) {
        std::vector<Ace> out;
        for (const Ace& a : dacl) {
            if ((a.flags & inheritFlag) == 0 || (deeper && (a.flags & noPropagateInherit) != 0)) continue;
            if (a.sid == creatorOwner || a.sid == ownerRights) continue;
            out.push_back(a);
        }
        return out;
    };
    const struct {
        std::uint32_t inheritFlag;
        std::uint32_t counted;
        Way way;
    } created[] = {{objectInherit, countedMask(fileRights), Way::changeNewFiles},
                   {containerInherit, countedMask(folderRights), Way::changeNewFolders}};
    for (const auto& c : created) {
        for (const bool deeper : {false, true}) {
            for (const Grant& g : walk(inherited(c.inheritFlag, deeper))) {
                if (!isTrustedSid(g.sid, alsoTrusted) && (g.allowed & c.counted) != 0)
                    changers.add(g.sid, c.way);
            }
        }
    }
    return changers.take();
}

Locked lockedForAdministrators(const Descriptor& current, const std::vector<std::string>& alsoTrusted) {
    Locked out;
    Descriptor& d = out.descriptor;
    const std::string owner = canonicalSid(current.owner);
    d.owner = isTrustedSid(owner, alsoTrusted) ? owner : std::string(administrators);
    if (d.owner != owner) {
        out.changes.push_back(
            owner.empty() ? format("owner: %s, where there was none", accountName(d.owner))
                          : format("owner: %s in place of %s", accountName(d.owner), accountName(owner)));
    }
    d.daclProtected = true;
    // Auto-inherited, as Windows marks a DACL it has set: it takes no one's rights and lets the
    // system carry the folder's inheritable ACEs down to what is below.
    d.daclAutoInherited = true;
    if (!current.daclProtected) {
        out.changes.emplace_back(
            "access list protected: it no longer inherits from the folder above and keeps what it inherited "
            "as "
            "its own");
    }

    const std::vector<Ace> dacl = daclOf(current);
    // SYSTEM and Administrators first, so that no deny ACE for a group that holds them comes first
    // and takes their rights away; their other grants are covered by these.
    const Ace full[] = {
        Ace{true, objectInherit | containerInherit, fileAllAccess, std::string(localSystem)},
        Ace{true, objectInherit | containerInherit, fileAllAccess, std::string(administrators)}};
    auto isFull = [](const Ace& a, const Ace& want) {
        return a.allow && a.sid == want.sid && (a.flags & ~inheritedAce) == want.flags &&
               (mapGeneric(a.mask) & fileAllAccess) == fileAllAccess;
    };
    std::string trustedGrants;
    for (const Ace& a : dacl) {
        if (a.allow && (a.sid == localSystem || a.sid == administrators)) trustedGrants += toSddl(a);
    }
    const bool inPlace = dacl.size() >= 2 && isFull(dacl[0], full[0]) && isFull(dacl[1], full[1]) &&
                         trustedGrants == toSddl(dacl[0]) + toSddl(dacl[1]);
    if (!inPlace) {
        out.changes.push_back(
            format("%s and %s: full control of the folder and all below, first in the list: %s%s; was: %s",
                   accountName(localSystem), accountName(administrators), toSddl(full[0]), toSddl(full[1]),
                   trustedGrants.empty() ? "no grant" : trustedGrants));
    }
    d.dacl.assign(std::begin(full), std::end(full));

    for (const Ace& a : dacl) {
        if (a.allow && (a.sid == localSystem || a.sid == administrators)) continue;
        Ace kept = a;
        kept.flags &= ~inheritedAce;
        const bool alsoTrustedGrant =
            std::any_of(alsoTrusted.begin(), alsoTrusted.end(),
                        [&](const std::string& t) { return canonicalSid(t) == canonicalSid(a.sid); });
        if (!a.allow || alsoTrustedGrant) {
            d.dacl.push_back(kept);
            continue;
        }
        const std::uint32_t mapped = mapGeneric(a.mask);
        const std::uint32_t reduced = mapped & readAndExecute;
        const std::string name = accountName(a.sid);
        if (reduced == 0) {
            out.changes.push_back(
                format("%s: %s removed: it grants no read or execute right", name, toSddl(a)));
            continue;
        }
        if (reduced != mapped) {
            kept.mask = reduced;
            out.changes.push_back(current.nullDacl
                                      ? format("%s: no access list, which let everyone do anything, reduced "
                                               "to its read and execute "
                                               "rights: %s",
                                               name, toSddl(kept))
                                      : format("%s: %s reduced to its read and execute rights: %s", name,
                                               toSddl(a), toSddl(kept)));
        }
        d.dacl.push_back(kept);
    }
    return out;
}

}  // namespace velmora::security
