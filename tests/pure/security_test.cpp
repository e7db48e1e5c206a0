// Who besides SYSTEM, Administrators and TrustedInstaller may change a file or folder, from the
// descriptors Windows gives its own folders and those made under them; the SDDL reader and writer;
// the locked folder. Descriptors are written as `Get-Acl <path> | % Sddl` prints them (the group
// and the SACL included where Windows has them), from the listings `icacls <path>` gives.
#include "platform/security.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora::security {

// A changer in a failure message: its SID and its ways.
void PrintTo(const Changer& c, std::ostream* os);
void PrintTo(const Changer& c, std::ostream* os) {
    *os << c.sid << " {";
    for (const std::string& w : c.ways) *os << " \"" << w << "\"";
    *os << " }";
}

// A descriptor in a failure message, field by field as stored (not through toSddl, which
// would print different spellings of one SID alike).
void PrintTo(const Descriptor& d, std::ostream* os);
void PrintTo(const Descriptor& d, std::ostream* os) {
    *os << "owner " << d.owner << (d.daclProtected ? " protected" : "")
        << (d.daclAutoInherited ? " auto-inherited" : "") << (d.nullDacl ? " null" : "") << " {";
    for (const Ace& a : d.dacl) {
        *os << " (" << (a.allow ? "allow" : "deny") << " flags 0x" << std::hex << a.flags << " mask 0x"
            << a.mask << std::dec << " " << a.sid << ")";
    }
    *os << " }";
}

namespace {

const std::string trustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string monitoringGroup = "S-1-5-21-1004336348-1177238915-682003330-1107";
const std::string wineUser = "S-1-5-21-0-0-0-1000";

const std::string isOwner = "is its owner (an owner may always rewrite the access list)";
const std::string writeFile = "may write or replace the file";
const std::string addFiles = "may add files in it";
const std::string addFolders = "may add folders in it";
const std::string deleteContent = "may delete or rename what is in it";
const std::string deleteIt = "may delete or rename it";
const std::string changeAcl = "may change its access list";
const std::string takeOwnership = "may take ownership";
const std::string newFiles = "may change files that will be created in it";
const std::string newFolders = "may change folders that will be created in it";

// C:\ on Windows 10 and 11: owner TrustedInstaller; Administrators, SYSTEM full and Users read
// and execute for all below; Authenticated Users modify for what is created below (inherit-only)
// and "(AD)", add a subfolder, on C:\ itself; a high integrity label in the SACL.
const std::string driveRoot = "O:" + trustedInstaller + "G:" + trustedInstaller +
                              "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                              "(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)S:AI(ML;OINPIO;NW;;;HI)";
// A folder an elevated administrator made in C:\ (C:\velmora): owner Administrators, and C:\'s
// inheritable ACEs; Authenticated Users' generic inherit-only grant becomes an effective modify
// (0x1301bf) on the folder and stays inheritable, generic, for what is created in it.
const std::string adminFolderInRoot =
    "O:BAG:S-1-5-21-1004336348-1177238915-682003330-513D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)"
    "(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)";
// C:\Program Files: owner TrustedInstaller, who has full control; SYSTEM and Administrators modify
// on it and full control below; Users and the app package groups read and execute; CREATOR OWNER
// full control of what its creator makes.
const std::string programFiles = "O:" + trustedInstaller + "G:" + trustedInstaller + "D:PAI(A;;FA;;;" +
                                 trustedInstaller + ")(A;CIIO;GA;;;" + trustedInstaller +
                                 ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                                 "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)"
                                 "(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)";
// A folder an administrator made in C:\Program Files (C:\Program Files\Velmora): what Program
// Files passes down, each inheritable generic grant split into an effective one and an
// inheritable one (the effective grant CREATOR OWNER would give Administrators is the same as
// theirs and not shown).
const std::string adminFolderInProgramFiles =
    "O:BAD:AI(A;ID;FA;;;" + trustedInstaller + ")(A;CIIOID;GA;;;" + trustedInstaller +
    ")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)"
    "(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)"
    "(A;ID;0x1200a9;;;S-1-15-2-2)(A;OICIIOID;GXGR;;;S-1-15-2-2)";
// Folders made in C:\ProgramData, which gives SYSTEM and Administrators full control, CREATOR
// OWNER full control below, Users read and execute, and Users "(CI)(WD,AD,WEA,WA)" (0x116) on
// every folder: anyone may add files and folders there.
const std::string adminFolderInProgramData =
    "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
    "(A;CIID;DCLCRPCR;;;BU)";
// The same made by a user, who owns it and gets full control through CREATOR OWNER.
const std::string userFolderInProgramData =
    "O:" + user + "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;" + user +
    ")(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)";
// What Wine shows for a file or folder of mode 777 (see WINE.md): the Wine user as owner with
// full control, SYSTEM full control, Everyone modify.
const std::string wineMode777 =
    "O:" + wineUser + "D:(A;;FA;;;" + wineUser + ")(A;;FA;;;SY)(A;;0x1301ff;;;WD)";

struct ChangersCase {
    std::string label;
    std::string sddl;
    Scope scope;
    std::vector<std::string> alsoTrusted;
    std::vector<Changer> want;
};

void PrintTo(const ChangersCase& row, std::ostream* os) { *os << row.label; }

class ChangersTable : public ::testing::TestWithParam<ChangersCase> {};

TEST_P(ChangersTable, Changers) {
    const ChangersCase& c = GetParam();
    const Result<Descriptor> d = parseSddl(c.sddl);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(othersWhoMayChange(d.value(), c.scope, c.alsoTrusted), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ChangersTable,
    ::testing::Values(
        ChangersCase{"admin folder in C:\\: Authenticated Users add, delete it and change what it will hold",
                     adminFolderInRoot,
                     Scope::folder,
                     {},
                     {{"AU", {addFiles, addFolders, deleteIt, newFiles, newFolders}}}},
        ChangersCase{"C:\\ above: adding a subfolder replaces nothing", driveRoot, Scope::parent, {}, {}},
        ChangersCase{"C:\\ as the program's folder: Authenticated Users add folders and change what they add",
                     driveRoot,
                     Scope::folder,
                     {},
                     {{"AU", {addFolders, newFiles, newFolders}}}},
        ChangersCase{"Program Files above", programFiles, Scope::parent, {}, {}},
        ChangersCase{"Program Files as the program's folder: CREATOR OWNER adds nobody",
                     programFiles,
                     Scope::folder,
                     {},
                     {}},
        ChangersCase{"admin folder in Program Files", adminFolderInProgramFiles, Scope::folder, {}, {}},
        ChangersCase{"admin folder in ProgramData: Users add files and folders",
                     adminFolderInProgramData,
                     Scope::folder,
                     {},
                     {{"BU", {addFiles, addFolders, newFolders}}}},
        ChangersCase{
            "user folder in ProgramData: the user owns it",
            userFolderInProgramData,
            Scope::folder,
            {},
            {{user, {isOwner, addFiles, addFolders, deleteContent, deleteIt, changeAcl, takeOwnership}},
             {"BU", {addFiles, addFolders, newFolders}}}},
        // As the package leaves a log folder, with icacls /grant group:(OI)(CI)RX added by hand.
        ChangersCase{"locked log folder with a read grant for a monitoring group",
                     "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + monitoringGroup + ")",
                     Scope::folder,
                     {},
                     {}},
        // velmora.exe in C:\velmora (what the folder passes to a file), with icacls /deny
        // *S-1-1-0:(WD,AD,WEA,WA,DE) added by hand, which icacls puts first.
        ChangersCase{
            "deny for Everyone first takes every change away",
            "O:BAD:AI(D;;0x10116;;;WD)(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)",
            Scope::file,
            {},
            {}},
        // Hand-made: a deny of write for one user ahead of modify for Users and for that user.
        ChangersCase{"deny for one user leaves the group's grant, and the rights it does not name",
                     "O:BAD:(D;;FW;;;" + user + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)(A;;0x1301bf;;;" +
                         user + ")",
                     Scope::file,
                     {},
                     {{user, {deleteIt}}, {"BU", {writeFile, deleteIt}}}},
        ChangersCase{"deny after the grant decides nothing",
                     "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)(D;;FA;;;BU)",
                     Scope::file,
                     {},
                     {{"BU", {writeFile, deleteIt}}}},
        ChangersCase{"Wine's mode 777 file: Everyone may modify",
                     wineMode777,
                     Scope::file,
                     {wineUser},
                     {{"WD", {writeFile, deleteIt}}}},
        ChangersCase{"Wine's mode 777 file when the Wine user is not trusted",
                     wineMode777,
                     Scope::file,
                     {},
                     {{wineUser, {isOwner, writeFile, deleteIt, changeAcl, takeOwnership}},
                      {"WD", {writeFile, deleteIt}}}},
        // Hand-made: generic write for Users on what is created in a locked folder.
        ChangersCase{"generic write in an inherit-only ACE: what the folder will hold",
                     "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GW;;;BU)",
                     Scope::folder,
                     {},
                     {{"BU", {newFiles, newFolders}}}},
        ChangersCase{"inherit-only ACEs do not apply to a file",
                     "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GW;;;BU)",
                     Scope::file,
                     {},
                     {}},
        ChangersCase{"deny that does not propagate leaves the grant deeper down",
                     "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(D;OICIIONP;GW;;;BU)(A;OICIIO;GW;;;BU)",
                     Scope::folder,
                     {},
                     {{"BU", {newFiles, newFolders}}}},
        ChangersCase{
            "untrusted owner with no ACE at all", "O:" + user + "D:", Scope::file, {}, {{user, {isOwner}}}},
        ChangersCase{
            "untrusted owner of a folder above", "O:" + user + "D:", Scope::parent, {}, {{user, {isOwner}}}},
        ChangersCase{
            "CREATOR OWNER grants nothing; CREATOR GROUP stands for a group not known here",
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;CO)(A;OICIIO;GA;;;CO)(A;OICIIO;FA;;;CG)",
            Scope::folder,
            {},
            {{"CG", {newFiles, newFolders}}}},
        ChangersCase{"OWNER RIGHTS grants go to an untrusted owner",
                     "O:" + user + "D:(A;;FA;;;SY)(A;;0x1301bf;;;OW)",
                     Scope::file,
                     {},
                     {{user, {isOwner, writeFile, deleteIt}}}},
        ChangersCase{"OWNER RIGHTS of a trusted owner, and for what will be created, add nobody",
                     "O:BAD:(A;OICI;FA;;;SY)(A;;FA;;;OW)(A;OICIIO;FA;;;OW)",
                     Scope::folder,
                     {},
                     {}},
        ChangersCase{"no access list: Everyone may do anything to a file",
                     "O:BAD:NO_ACCESS_CONTROL",
                     Scope::file,
                     {},
                     {{"WD", {writeFile, deleteIt, changeAcl, takeOwnership}}}},
        ChangersCase{"no access list: Everyone may do anything in a folder",
                     "O:BAD:NO_ACCESS_CONTROL",
                     Scope::folder,
                     {},
                     {{"WD", {addFiles, addFolders, deleteContent, deleteIt, changeAcl, takeOwnership}}}},
        ChangersCase{"S- forms and aliases name the same accounts",
                     "O:S-1-5-32-544D:(A;;FA;;;S-1-5-18)(A;;0x1301bf;;;S-1-1-0)(A;;FA;;;BU)",
                     Scope::file,
                     {"S-1-5-32-545"},
                     {{"WD", {writeFile, deleteIt}}}},
        // Hand-made: delete child for Users, the DACL and owner for Authenticated Users, add file and
        // add subfolder (with attributes) for INTERACTIVE.
        ChangersCase{"folder above: deleting what is in it and rights on itself count, adding does not",
                     "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200e9;;;BU)(A;;WDWO;;;AU)(A;;0x116;;;IU)",
                     Scope::parent,
                     {},
                     {{"BU", {deleteContent}}, {"AU", {changeAcl, takeOwnership}}}}));

struct MalformedCase {
    std::string label;
    std::string sddl;
    std::string error;
};

void PrintTo(const MalformedCase& row, std::ostream* os) { *os << row.label; }

class MalformedTable : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTable, Refused) {
    const MalformedCase& c = GetParam();
    const Result<Descriptor> d = parseSddl(c.sddl);
    ASSERT_FALSE(d.ok()) << "parsed: " << toSddl(d.value());
    EXPECT_EQ(d.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedTable,
    ::testing::Values(
        MalformedCase{"empty text", "", "no owner (O:)"},
        MalformedCase{"no owner", "D:(A;;FA;;;SY)", "no owner (O:)"},
        MalformedCase{"unknown part", "O:BAX:1", R"m(unknown part "X:" (expected O:, G:, D: or S:))m"},
        MalformedCase{"a part twice", "O:BAO:SYD:", R"m(part "O:" given twice)m"},
        MalformedCase{"unknown alias as owner", "O:XYD:", R"m(owner: unknown account "XY")m"},
        MalformedCase{"unknown alias as group", "O:BAG:QQD:", R"m(group: unknown account "QQ")m"},
        MalformedCase{"SID revision 2", "O:S-2-5-18D:", R"m(owner: bad SID "S-2-5-18")m"},
        MalformedCase{"SID ending in a dash", "O:S-1-5-D:", R"m(owner: bad SID "S-1-5-")m"},
        MalformedCase{"unknown right", "O:BAD:(A;;ZZ;;;SY)", R"m(ACE "(A;;ZZ;;;SY)": unknown right "ZZ")m"},
        MalformedCase{"a right letter left over", "O:BAD:(A;;FAR;;;SY)",
                      R"m(ACE "(A;;FAR;;;SY)": unknown right "R")m"},
        MalformedCase{"bad hexadecimal rights", "O:BAD:(A;;0x12g;;;SY)",
                      R"m(ACE "(A;;0x12g;;;SY)": bad rights "0x12g")m"},
        MalformedCase{"callback ACE", "O:BAD:(XA;;FA;;;WD)",
                      R"m(ACE "(XA;;FA;;;WD)": unsupported ACE type "XA" (only A and D are read))m"},
        MalformedCase{"audit flag in the access list", "O:BAD:(A;OISA;FA;;;SY)",
                      R"m(ACE "(A;OISA;FA;;;SY)": unknown ACE flag "SA")m"},
        MalformedCase{
            "object type", "O:BAD:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)",
            R"m(ACE "(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)": object types are not read)m"},
        MalformedCase{"five fields", "O:BAD:(A;;FA;;SY)", R"m(ACE "(A;;FA;;SY)": 5 fields, not 6)m"},
        MalformedCase{"unknown trustee", "O:BAD:(A;;FA;;;ZZ)",
                      R"m(ACE "(A;;FA;;;ZZ)": unknown account "ZZ")m"},
        MalformedCase{"unclosed ACE", "O:BAD:(A;;FA;;;SY", R"m(unclosed ACE "(A;;FA;;;SY")m"},
        MalformedCase{"unclosed SACL entry", "O:BAD:S:(ML;;NW;;;HI", R"m(unclosed ACE "(ML;;NW;;;HI")m"},
        MalformedCase{"unknown access list flag", "O:BAD:PX(A;;FA;;;SY)",
                      R"m(unknown access list flag "X")m"},
        MalformedCase{"text after an ACE", "O:BAD:(A;;FA;;;SY)junk", R"m(unexpected "junk" after an ACE)m"},
        MalformedCase{"ACEs in a null access list", "O:BAD:NO_ACCESS_CONTROL(A;;FA;;;SY)",
                      "ACEs in an access list marked NO_ACCESS_CONTROL"}));

struct RoundTripCase {
    std::string label;
    std::string sddl;
    std::string canonical;
};

void PrintTo(const RoundTripCase& row, std::ostream* os) { *os << row.label; }

class RoundTripTable : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTable, CanonicalAndBack) {
    const RoundTripCase& c = GetParam();
    const Result<Descriptor> first = parseSddl(c.sddl);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(toSddl(first.value()), c.canonical);
    const Result<Descriptor> again = parseSddl(toSddl(first.value()));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again.value(), first.value());
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RoundTripTable,
    ::testing::Values(
        RoundTripCase{"S- forms become aliases, masks letters, flags in order; group and SACL dropped",
                      "O:S-1-5-32-544G:SYD:PAI(A;CIOIID;0x1f01ff;;;S-1-5-18)(A;;0x116;;;s-1-5-32-545)"
                      "(D;IONP;0x120089;;;S-1-1-0)S:AI(AU;SA;FA;;;WD)",
                      "O:BAD:PAI(A;OICIID;FA;;;SY)(A;;DCLCRPCR;;;BU)(D;NPIO;FR;;;WD)"},
        RoundTripCase{"generic letters in a fixed order", "O:BAD:(A;OICIIO;SDGXGWGR;;;AU)",
                      "O:BAD:(A;OICIIO;GRGWGXSD;;;AU)"},
        RoundTripCase{"masks that no letters cover stay hexadecimal, in lower case",
                      "O:BAD:(A;;0X1301BF;;;AU)(A;;0x1200a9;;;BU)(A;;;;;WD)",
                      "O:BAD:(A;;0x1301bf;;;AU)(A;;0x1200a9;;;BU)(A;;0x0;;;WD)"},
        RoundTripCase{"no D: part is no access list", "O:SY", "O:SYD:NO_ACCESS_CONTROL"},
        RoundTripCase{"an empty access list stays empty", "O:" + wineUser + "D:", "O:" + wineUser + "D:"},
        RoundTripCase{"leading zeros dropped, AR dropped, a SID without alias stays",
                      "O:S-1-5-21-0-0-0-01000D:AR(A;;FA;;;" + trustedInstaller + ")",
                      "O:" + wineUser + "D:(A;;FA;;;" + trustedInstaller + ")"},
        RoundTripCase{"nested groups and quotes of a SACL entry are stepped over",
                      R"m(O:BAD:(A;;FA;;;SY)S:(RA;CI;;;;S-1-1-0;("Project",TS,0x0,"a(b"))(ML;;NW;;;HI))m",
                      "O:BAD:(A;;FA;;;SY)"}));

TEST(ParseSddlTest, RecordOfEachField) {
    const Result<Descriptor> d =
        parseSddl("O:S-1-5-32-544G:SYD:PAI(A;OICIID;FA;;;SY)(D;NPIO;GR;;;" + user + ")");
    ASSERT_TRUE(d.ok()) << d.error().message();
    const Descriptor want{
        "BA", true, true, {{true, 0x13, 0x1f01ff, "SY"}, {false, 0xc, 0x80000000, user}}, false};
    EXPECT_EQ(d.value(), want);
    const Result<Descriptor> none = parseSddl("O:BAD:NO_ACCESS_CONTROL");
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_EQ(none.value(), (Descriptor{"BA", false, false, {}, true}));
}

TEST(AccountNameTest, Table) {
    const struct {
        std::string sid;
        std::string want;
    } cases[] = {
        {"SY", "SYSTEM"},
        {"S-1-5-18", "SYSTEM"},
        {"BA", "Administrators"},
        {"AU", "Authenticated Users"},
        {"S-1-5-11", "Authenticated Users"},
        {"BU", "Users"},
        {"WD", "Everyone"},
        {"CO", "CREATOR OWNER"},
        {"OW", "OWNER RIGHTS"},
        {"DU", "Domain Users"},
        {trustedInstaller, "TrustedInstaller"},
        {"S-1-15-2-2", "ALL RESTRICTED APPLICATION PACKAGES"},
        {wineUser, wineUser},
        {"XY", "XY"},
    };
    for (const auto& c : cases) EXPECT_EQ(accountName(c.sid), c.want) << c.sid;
}

TEST(SidFormTest, Table) {
    const struct {
        std::string sid;
        std::string want;
    } cases[] = {
        {"AU", "S-1-5-11"},
        {"BU", "S-1-5-32-545"},
        {"WD", "S-1-1-0"},
        {"s-1-5-18", "S-1-5-18"},
        {"S-1-5-32-544", "S-1-5-32-544"},
        {wineUser, wineUser},
        {"DU", "DU"},
    };
    for (const auto& c : cases) EXPECT_EQ(sidForm(c.sid), c.want) << c.sid;
}

struct LockCase {
    std::string label;
    std::string current;
    std::string locked;
    std::vector<std::string> changes;
    std::vector<std::string> alsoTrusted = {};
};

void PrintTo(const LockCase& row, std::ostream* os) { *os << row.label; }

class LockTable : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockTable, LockedFolder) {
    const LockCase& c = GetParam();
    const Result<Descriptor> current = parseSddl(c.current);
    ASSERT_TRUE(current.ok()) << current.error().message();
    const Locked got = lockedForAdministrators(current.value(), c.alsoTrusted);
    EXPECT_EQ(toSddl(got.descriptor), c.locked);
    EXPECT_EQ(got.changes, c.changes);
    EXPECT_EQ(othersWhoMayChange(got.descriptor, Scope::folder, c.alsoTrusted), std::vector<Changer>{});
}

const std::string fullFirst =
    "SYSTEM and Administrators: full control of the folder and all below, first in the list: "
    "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA); was: ";
const std::string nowProtected =
    "access list protected: it no longer inherits from the folder above and keeps what it inherited as its "
    "own";

INSTANTIATE_TEST_SUITE_P(
    Folders, LockTable,
    ::testing::Values(
        LockCase{"admin folder in C:\\",
                 adminFolderInRoot,
                 "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;;0x1200a9;;;AU)"
                 "(A;OICIIO;0x1200a9;;;AU)",
                 {nowProtected, fullFirst + "(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)",
                  "Authenticated Users: (A;ID;0x1301bf;;;AU) reduced to its read and execute rights: "
                  "(A;;0x1200a9;;;AU)",
                  "Authenticated Users: (A;OICIIOID;GRGWGXSD;;;AU) reduced to its read and execute rights: "
                  "(A;OICIIO;0x1200a9;;;AU)"}},
        LockCase{
            "Wine's mode 777 folder",
            wineMode777,
            "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;" + wineUser + ")(A;;0x1200a9;;;WD)",
            {"owner: Administrators in place of " + wineUser, nowProtected, fullFirst + "(A;;FA;;;SY)",
             wineUser + ": (A;;FA;;;" + wineUser +
                 ") reduced to its read and execute rights: (A;;0x1200a9;;;" + wineUser + ")",
             "Everyone: (A;;0x1301ff;;;WD) reduced to its read and execute rights: (A;;0x1200a9;;;WD)"}},
        // The installing administrator (Wine's user) keeps its owner's place and its grant.
        LockCase{"Wine's mode 777 folder, its owner the installing administrator",
                 wineMode777,
                 "O:" + wineUser + "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;" + wineUser +
                     ")(A;;0x1200a9;;;WD)",
                 {nowProtected, fullFirst + "(A;;FA;;;SY)",
                  "Everyone: (A;;0x1301ff;;;WD) reduced to its read and execute rights: (A;;0x1200a9;;;WD)"},
                 {wineUser}},
        LockCase{"user folder in ProgramData",
                 userFolderInProgramData,
                 "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;" + user +
                     ")(A;OICIIO;0x1200a9;;;CO)(A;OICI;0x1200a9;;;BU)",
                 {"owner: Administrators in place of " + user, nowProtected,
                  user + ": (A;ID;FA;;;" + user +
                      ") reduced to its read and execute rights: (A;;0x1200a9;;;" + user + ")",
                  "CREATOR OWNER: (A;OICIIOID;GA;;;CO) reduced to its read and execute rights: "
                  "(A;OICIIO;0x1200a9;;;CO)",
                  "Users: (A;CIID;DCLCRPCR;;;BU) removed: it grants no read or execute right"}},
        LockCase{"already locked, owned by SYSTEM, with a deny and a reader: nothing changes",
                 "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(D;OICI;WDWO;;;BG)(A;OICI;0x1200a9;;;" +
                     monitoringGroup + ")",
                 "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(D;OICI;WDWO;;;BG)(A;OICI;0x1200a9;;;" +
                     monitoringGroup + ")",
                 {}},
        LockCase{"a deny ahead of SYSTEM and Administrators goes behind them",
                 "O:BAD:P(D;OICI;0x10116;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                 "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(D;OICI;DCLCRPCRSD;;;WD)",
                 {fullFirst + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}},
        LockCase{"no access list",
                 "O:BAD:NO_ACCESS_CONTROL",
                 "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;WD)",
                 {nowProtected, fullFirst + "no grant",
                  "Everyone: no access list, which let everyone do anything, reduced to its read and execute "
                  "rights: (A;;0x1200a9;;;WD)"}},
        LockCase{
            "owned by TrustedInstaller, who keeps the folder but only reads it",
            "O:" + trustedInstaller + "D:PAI(A;;FA;;;" + trustedInstaller +
                ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GXGR;;;BU)",
            "O:" + trustedInstaller + "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;" +
                trustedInstaller + ")(A;OICIIO;GRGX;;;BU)",
            {fullFirst + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
             "TrustedInstaller: (A;;FA;;;" + trustedInstaller +
                 ") reduced to its read and execute rights: (A;;0x1200a9;;;" + trustedInstaller + ")"}}));

}  // namespace
}  // namespace velmora::security
