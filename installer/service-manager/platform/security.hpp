// Who besides SYSTEM, Administrators and TrustedInstaller may change a file or a folder, decided
// from its owner and access list as SDDL gives them, and the access list that locks a folder to
// those three. Pure rules over text and records: the Win32 backend reads and writes descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora::security {

// The ACE flag bits of an ACE header (SDDL: OI CI NP IO ID).
inline constexpr std::uint32_t objectInherit = 0x1;
inline constexpr std::uint32_t containerInherit = 0x2;
inline constexpr std::uint32_t noPropagateInherit = 0x4;
inline constexpr std::uint32_t inheritOnly = 0x8;
inline constexpr std::uint32_t inheritedAce = 0x10;

// One access-allowed or access-denied ACE. `mask` is as written (generic rights unmapped);
// `sid` is an SDDL alias ("SY", "BA", "AU", ...) or "S-1-...".
struct Ace {
    bool allow = true;
    std::uint32_t flags = 0;
    std::uint32_t mask = 0;
    std::string sid;
    bool operator==(const Ace&) const = default;
};

// The owner and the DACL of an object. `nullDacl` is a DACL that is absent ("D:NO_ACCESS_CONTROL",
// or no "D:" at all), which lets everyone do anything: not the same as an empty `dacl`, which
// lets nobody but the owner in.
struct Descriptor {
    std::string owner;
    bool daclProtected = false;
    bool daclAutoInherited = false;
    std::vector<Ace> dacl;
    bool nullDacl = false;
    bool operator==(const Descriptor&) const = default;
};

// Reads "O:...G:...D:PAI(...)(...)S:...". The group and the SACL are checked for form and dropped;
// SIDs come out in canonical spelling (the alias when the SID has one). Only allow (A) and deny (D)
// ACEs without object types are read; anything else, and an unknown token, is an error naming it.
Result<Descriptor> parseSddl(std::string_view sddl);

// The owner and the DACL in canonical spelling: parseSddl(toSddl(d)) gives d back for any d that
// parseSddl made.
std::string toSddl(const Descriptor& descriptor);

// One ACE in canonical SDDL spelling, as toSddl writes it: "(A;OICI;FA;;;SY)".
std::string toSddl(const Ace& ace);

// What the object is to the service: the program file; a folder whose content matters (its files,
// and what it will hold); a folder above those, which matters for renaming or replacing what is
// below.
enum class Scope { file, folder, parent };

// An account other than the trusted ones, and the ways in which it may change the object, in
// words ("may write or replace the file", "may add files in it", ...).
// The way of an owner who is not trusted, as a Changer's ways name it.
inline constexpr std::string_view ownerWay = "is its owner (an owner may always rewrite the access list)";
struct Changer {
    std::string sid;
    std::vector<std::string> ways;
    bool operator==(const Changer&) const = default;
};

// Everyone besides SYSTEM, Administrators, TrustedInstaller and the SIDs of `alsoTrusted` who may
// change the object for `scope`: the owner first, then in the order of the DACL. Group membership
// cannot be known here, so a deny ACE for one account never takes away what a group is granted:
// the answer may name more than Windows would let in, never fewer.
std::vector<Changer> othersWhoMayChange(const Descriptor& descriptor, Scope scope,
                                        const std::vector<std::string>& alsoTrusted = {});

// "SYSTEM", "Authenticated Users", "CREATOR OWNER", ... for a well-known SID or alias (given in
// either form); the SID itself otherwise.
std::string accountName(std::string_view sid);

// The "S-1-..." form of a SID or alias ("AU" gives "S-1-5-11"), as icacls takes it after "*" in
// every language; an alias that only the system can resolve stays as it is.
std::string sidForm(std::string_view sid);

// A folder's descriptor locked to SYSTEM and Administrators, and the changes in words, one per
// change, for the installer's log (none when the folder is locked already).
struct Locked {
    Descriptor descriptor;
    std::vector<std::string> changes;
};

// The owner becomes Administrators (a trusted owner stays, one of `alsoTrusted` too); the DACL is
// protected from inheritance; SYSTEM and Administrators get full control of the folder and all
// below, first in the list, in place of their other grants; the grants of `alsoTrusted` stay as
// they are; every other grant keeps only its read and execute rights, with its inheritance flags
// (and is dropped when none are left); deny ACEs stay. Nobody but the trusted then may change the
// folder: othersWhoMayChange(result, Scope::folder, alsoTrusted) is empty.
Locked lockedForAdministrators(const Descriptor& current, const std::vector<std::string>& alsoTrusted = {});

}  // namespace velmora::security
