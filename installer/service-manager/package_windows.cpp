// The Windows Installer package's decisions and steps: values, refusals, the data of deferred
// steps, and the steps over the platform's operations.
#include "package_windows.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "commands_windows.hpp"
#include "main_windows.hpp"
#include "platform/ascii.hpp"
#include "platform/cmdline.hpp"
#include "platform/format.hpp"
#include "platform/security.hpp"
#include "platform/utf8.hpp"
#include "platform/winpath.hpp"
#include "service_windows.hpp"

namespace velmora::package {

namespace {

std::string defaultOf(const char* option) {
    for (const auto& spec : installOptions().options) {
        if (spec.name == option) return spec.defaultValue;
    }
    return {};
}

std::size_t characters(const std::string& text) { return toUtf16(text).size(); }

bool samePath(const std::string& a, const std::string& b) {
    return equalsIgnoreCase(std::string_view(cleanWindowsPath(a)), std::string_view(cleanWindowsPath(b)));
}

// A character that no Windows path holds outside its drive letter's colon.
bool hasForbiddenPathCharacter(const std::string& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == '*' || c == '?') return true;
        if (c == ':' && i != 1) return true;
    }
    return false;
}

bool endsWithIgnoreCase(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           equalsIgnoreCase(std::string_view(text).substr(text.size() - tail.size()), tail);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The refusal of a value given to an installed product that differs from the one it has.
Error oneInstance(const char* property, const std::string& given, const std::string& installed) {
    return Error::make(format(
        "velmora-svc is installed on this computer with %s=\"%s\"; this package keeps one instance, and "
        "an upgrade or repair keeps its values, so %s=\"%s\" is refused and nothing was changed. For a "
        "second service, use velmora-svc.exe install by hand (see the guide).",
        property, installed, property, given));
}

}  // namespace

namespace {

// The numbers of "major.minor.build", or none when the text is not such a version.
std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view text) {
    std::vector<std::uint32_t> numbers(1, 0);
    bool digit = false;
    for (const char c : text) {
        if (c == '.' && digit && numbers.size() < 3) {
            numbers.push_back(0);
            digit = false;
        } else if (c >= '0' && c <= '9' && numbers.back() <= 6553) {
            numbers.back() = numbers.back() * 10 + static_cast<std::uint32_t>(c - '0');
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit || numbers.size() != 3) return std::nullopt;
    return numbers;
}

}  // namespace

bool versionAbove(std::string_view a, std::string_view b) {
    const auto x = versionNumbers(a);
    const auto y = versionNumbers(b);
    if (!x) return false;
    if (!y) return true;
    return *x > *y;
}

EntryProgram entryProgram(const std::string& binaryPath) {
    EntryProgram out;
    const auto args = splitCommandLine(binaryPath);
    if (args.empty()) return out;
    out.program = args.front();
    out.isVelmoraSvc =
        equalsIgnoreCase(std::string_view(fileNameOf(out.program)), std::string_view(programFileName));
    const ParseOutcome parsed =
        parseOptions(svcOptions(), std::vector<std::string>(args.begin() + 1, args.end()));
    if (parsed.status == ParseStatus::ok) {
        out.exe = parsed.values.at("exe");
        out.logDir = parsed.values.at("log-dir");
    }
    return out;
}

Result<Plan> planInstall(const Facts& facts) {
    if (facts.newerInstalled)
        return Error::make("A newer version of velmora-svc is installed: nothing was changed.");
    const Values& given = facts.given;
    const Values& had = facts.remembered;
    const bool installed = !had.name.empty();
    Plan plan;
    Values& v = plan.values;

    if (installed) {
        // Every value given must be the installed one: nothing is overridden quietly.
        if (!given.name.empty() &&
            !equalsIgnoreCase(std::string_view(given.name), std::string_view(had.name)))
            return oneInstance("SERVICENAME", given.name, had.name);
        if (!given.installDir.empty() && !samePath(given.installDir, had.installDir))
            return oneInstance("INSTALLDIR", given.installDir, had.installDir);
        if (!given.exe.empty() && !samePath(given.exe, had.exe))
            return oneInstance("EXE", given.exe, had.exe);
        if (!given.logDir.empty() && !samePath(given.logDir, had.logDir))
            return oneInstance("LOGDIR", given.logDir, had.logDir);
        if (!given.display.empty() && given.display != had.display)
            return oneInstance("DISPLAYNAME", given.display, had.display);
        if (!given.desc.empty() && given.desc != had.desc)
            return oneInstance("DESCRIPTION", given.desc, had.desc);
        v = had;
    } else {
        v.name = given.name.empty() ? defaultOf("name") : given.name;
        v.installDir = given.installDir;
    }

    if (v.name.empty() || characters(v.name) > maxServiceNameLength ||
        v.name.find_first_of("\\/") != std::string::npos)
        return Error::make(
            format("SERVICENAME=\"%s\" cannot name a service: a service name holds 1 to %d characters and no "
                   "/ or \\.",
                   v.name, maxServiceNameLength));

    Result<Entry> found = facts.entryOf(v.name);
    if (!found) return wrap(format("cannot read the service entry \"%s\"", v.name), found.error());
    const Entry& entry = found.value();

    if (installed) {
        plan.step = entry.exists ? EntryStep::keep : EntryStep::create;
        plan.oldBinaryPath = entry.exists ? entry.binaryPath : "";
    } else if (entry.exists) {
        const EntryProgram runs = entryProgram(entry.binaryPath);
        if (!runs.isVelmoraSvc)
            return Error::make(
                format("A service named \"%s\" exists already and runs \"%s\", not %s: it is left as it "
                       "is and nothing was changed. Remove it first, or choose another SERVICENAME.",
                       v.name, runs.program, programFileName));
        // A hand-made install: the entry is kept as it is but for its program, and for --exe
        // and --log-dir where they are given.
        if ((!given.display.empty() && given.display != entry.display) ||
            (!given.desc.empty() && given.desc != entry.desc))
            return Error::make(
                format("The service \"%s\" was installed by hand; taking it over keeps its display name "
                       "and description, so DISPLAYNAME and DESCRIPTION are refused: nothing was changed.",
                       v.name));
        plan.step = EntryStep::takeOver;
        plan.oldBinaryPath = entry.binaryPath;
        v.exe = given.exe.empty() ? runs.exe : given.exe;
        v.logDir = given.logDir.empty() ? runs.logDir : given.logDir;
        v.display = entry.display;
        v.desc = entry.desc;
    } else {
        plan.step = EntryStep::create;
        v.exe = given.exe;
        v.logDir = given.logDir.empty() ? joinWindowsPath(facts.commonAppData, logDirUnderCommonAppData)
                                        : given.logDir;
        v.display = given.display.empty() ? defaultOf("display") : given.display;
        v.desc = given.desc;
    }

    if (characters(v.display) > maxDisplayNameLength)
        return Error::make(
            format("DISPLAYNAME holds more than %d characters, more than a service's display name can.",
                   maxDisplayNameLength));
    if (v.exe.empty())
        return Error::make(
            "Set EXE to the path of the velmora executable, for example: msiexec /i velmora-svc.msi "
            R"(EXE="C:\Program Files\Velmora Server\velmora.exe")");
    if (!isAbsWindowsPath(v.exe) || hasForbiddenPathCharacter(v.exe))
        return Error::make(format(
            R"(EXE="%s" is not a full path to a file, such as C:\Program Files\Velmora Server\velmora.exe.)",
            v.exe));
    switch (facts.kindOf(v.exe)) {
        case PathKind::missing:
            return Error::make(format("EXE=\"%s\": no such file.", v.exe));
        case PathKind::folder:
            return Error::make(format("EXE=\"%s\" is a folder, not the velmora executable.", v.exe));
        case PathKind::file:
            break;
    }
    if (!endsWithIgnoreCase(v.exe, ".exe"))
        return Error::make(format(
            R"(EXE="%s" is not a program file (.exe): the package tells that velmora runs by its process, )"
            "and a script or batch file runs as another program.",
            v.exe));
    if (!isAbsWindowsPath(v.logDir) || hasForbiddenPathCharacter(v.logDir))
        return Error::make(format(
            R"(LOGDIR="%s" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.)", v.logDir));
    switch (facts.kindOf(v.logDir)) {
        case PathKind::missing:
            plan.makeLogDir = true;
            break;
        case PathKind::file:
            return Error::make(format("LOGDIR=\"%s\" is a file, not a folder.", v.logDir));
        case PathKind::folder:
            break;
    }
    return plan;
}

std::string packFields(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& field : fields) {
        if (!out.empty()) out += ' ';
        out += quoteArg(field);
    }
    return out;
}

std::vector<std::string> unpackFields(const std::string& data) { return splitCommandLine(data); }

// ---- the steps

namespace {

using platform::ServiceProcessStatus;

// A service as the steps find it: its entry and its status.
struct Service {
    bool exists = false;
    platform::ServiceConfig config;
    ServiceProcessStatus status;
};

Result<platform::ScHandle> openService(const std::string& name, std::uint32_t access) {
    auto scm = platform::openSCManager(platform::scManagerConnect);
    if (!scm) return errorf("connect to SCM: %w", scm.error());
    auto service = platform::openService(scm.value(), name, access);
    if (!service) return errorf("open service %q: %w", name, service.error());
    return std::move(service.value());  // a service handle stays valid after the SCM handle is closed
}

// The system's code for a service name without an entry.
constexpr std::uint32_t errorServiceDoesNotExist = 1060;

bool isMissingService(const Error& error) {
    const Error* cause = error.cause();
    return cause && cause->osCode() == errorServiceDoesNotExist;
}

Result<Service> serviceOf(const std::string& name) {
    auto service = openService(name, platform::serviceQueryConfig | platform::serviceQueryStatus);
    if (!service) {
        if (isMissingService(service.error())) return Service{};
        return service.error();
    }
    Service out;
    out.exists = true;
    auto config = platform::queryServiceConfig(service.value());
    if (!config) return errorf("read service %q: %w", name, config.error());
    out.config = config.value();
    auto status = platform::queryServiceStatus(service.value());
    if (!status) return errorf("query service %q: %w", name, status.error());
    out.status = status.value();
    return out;
}

// The system's code for a start of a service that runs already.
constexpr std::uint32_t errorServiceAlreadyRunning = 1056;

// How many fields a step's data holds: `count`, then (when `pairs`) name and value pairs.
struct Shape {
    std::size_t count;
    bool pairs = false;
    bool fits(std::size_t size) const {
        return size == count || (pairs && size > count && (size - count) % 2 == 0);
    }
};

// The fields of a step's data, or the refusal of data that is not the step's.
Result<std::vector<std::string>> fieldsOf(const char* step, const std::string& data, Shape shape,
                                          const Log& log) {
    auto fields = unpackFields(data);
    if (!shape.fits(fields.size())) {
        const std::string why = format("%s: malformed action data", step);
        log.error(why);
        return Error::make(why);
    }
    return fields;
}

// Stops the service when it runs and waits for its process to end; says what it did. A
// failure is said as `failure` (error in a step, information in a rollback) and gives false.
bool stopAndWait(const std::string& name, const Log& log,
                 const std::function<void(const std::string&)>& failure) {
    auto service = openService(name, platform::serviceStop | platform::serviceQueryStatus);
    if (!service) {
        if (isMissingService(service.error())) return true;
        failure(service.error().message());
        return false;
    }
    auto status = platform::queryServiceStatus(service.value());
    if (!status) {
        failure(format("query service %q: %v", name, status.error()));
        return false;
    }
    if (status->state == ServiceState::stopped) return true;
    const std::uint32_t pid = status->processId;
    // Hold the process before the stop, so that its id cannot be another's by the time we wait.
    auto process = platform::watchProcess(pid);
    if (Err err = platform::sendStopControl(service.value())) {
        failure(format("stop service %q: %v", name, *err));
        return false;
    }
    if (Err err = waitForState(service.value(), ServiceState::stopped)) {
        failure(format("stop service %q: %v", name, *err));
        return false;
    }
    if (process) {
        auto ended = platform::waitProcessEnd(process.value(), stateWaitTimeout);
        if (!ended || !ended.value()) {
            failure(format("the service %q stopped, but its process (pid %d) still runs after %ds", name, pid,
                           stateWaitTimeout.count()));
            return false;
        }
    }
    log.info(format("stopped the service %q; its process (pid %d) has ended", name, pid));
    return true;
}

// A running child of process `parent` started from `exe`, or 0.
Result<std::uint32_t> childStartedFrom(std::uint32_t parent, const std::string& exe) {
    auto processes = platform::listProcesses();
    if (!processes) return processes.error();
    const std::string want = cleanWindowsPath(exe);
    for (const auto& p : processes.value()) {
        if (p.parentPid == parent &&
            equalsIgnoreCase(std::string_view(cleanWindowsPath(p.image)), std::string_view(want)))
            return p.pid;
    }
    return std::uint32_t{0};
}

// What velmora-svc.log gained from byte `from` on, at most its last `limit` bytes, a text a line.
std::vector<std::string> linesSince(const std::string& path, std::uint64_t from,
                                    std::size_t limit = logCopyLimit) {
    auto size = platform::fileSize(path);
    if (!size || size.value() <= from) return {};
    from = std::max(from, size.value() > limit ? size.value() - limit : 0);
    auto text = platform::readFileRange(path, from, static_cast<std::size_t>(size.value() - from));
    if (!text) return {};
    std::vector<std::string> lines;
    const std::string& t = text.value();
    for (std::size_t start = 0; start < t.size();) {
        const std::size_t end = std::min(t.find('\n', start), t.size());
        lines.push_back(t.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The pid of the first "started velmora (pid N)" among `lines`, or 0.
std::uint32_t firstStarted(const std::vector<std::string>& lines) {
    const std::string_view format(startedFormat);
    const std::string prefix = " velmora-svc: " + std::string(format.substr(0, format.find("%d")));
    for (const auto& line : lines) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        std::uint32_t pid = 0;
        for (std::size_t i = at + prefix.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            pid = pid * 10 + static_cast<std::uint32_t>(line[i] - '0');
        return pid;
    }
    return 0;
}

// An account's name for the log: the well-known ones by their English names, others as the
// system names them.
std::string nameOf(const std::string& sid) {
    std::string name = security::accountName(sid);
    return name == sid ? platform::accountName(security::sidForm(sid)) : name;
}

// Who besides the trusted may change `path`, for `scope`, from its access list as read now.
Result<std::vector<security::Changer>> changersOf(const std::string& path, security::Scope scope,
                                                  const std::vector<std::string>& trusted) {
    auto sddl = platform::readSecurity(path);
    if (!sddl) return errorf("cannot read the access list of %q: %w", path, sddl.error());
    auto descriptor = security::parseSddl(sddl.value());
    if (!descriptor) return errorf("cannot read the access list of %q: %w", path, descriptor.error());
    return security::othersWhoMayChange(descriptor.value(), scope, trusted);
}

// The refusal of an EXE that others than the trusted may change: the file, its folder (a DLL
// beside it is loaded first) and every folder above (renaming one replaces all below), each with
// who may change it and how, and the icacls lines that would take their grants away.
Err refuseChangeable(const std::string& exe, const std::vector<std::string>& trusted) {
    std::vector<std::pair<std::string, security::Scope>> objects{{exe, security::Scope::file}};
    for (std::string at = windowsDirOf(exe), up;; at = up) {
        objects.emplace_back(at, objects.size() == 1 ? security::Scope::folder : security::Scope::parent);
        up = windowsDirOf(at);
        if (up == at || up == ".") break;
    }
    std::string who, fixes;
    for (const auto& [path, scope] : objects) {
        auto changers = changersOf(path, scope, trusted);
        if (!changers) return changers.error();
        for (const auto& c : changers.value()) {
            std::string ways;
            for (const auto& way : c.ways) ways += (ways.empty() ? "" : ", ") + way;
            who += format("%s\"%s\": %s %s", who.empty() ? "" : "; ", path, nameOf(c.sid), ways);
            const bool owner = std::find(c.ways.begin(), c.ways.end(), security::ownerWay) != c.ways.end();
            fixes += format(
                owner ? "%sicacls \"%s\" /setowner *%s" : "%sicacls \"%s\" /inheritance:d /remove:g *%s",
                fixes.empty() ? "" : "; ", path, owner ? security::sidForm("BA") : security::sidForm(c.sid));
        }
    }
    if (who.empty()) return std::nullopt;
    return Error::make(format(
        "EXE=\"%s\" would run as LocalSystem, but others than SYSTEM and Administrators may change it: %s. "
        "Nothing was changed. Move velmora into a folder that only administrators may change, under "
        "C:\\Program Files, or take those rights away: %s",
        exe, who, fixes));
}

// Makes `dir` and every missing folder above it, the outermost first, each locked; true when it
// is there now (made, or made meanwhile by someone else: then it is locked like any other).
bool makeLocked(const std::string& dir, const Log& log) {
    std::vector<std::string> missing;
    for (std::string at = cleanWindowsPath(dir); platform::pathInfo(at).kind == PathKind::missing;) {
        missing.push_back(at);
        std::string up = windowsDirOf(at);
        if (up == at || up == ".") break;
        at = std::move(up);
    }
    std::reverse(missing.begin(), missing.end());
    for (const auto& folder : missing) {
        Err err = platform::makeFolder(folder, lockedFolderSecurity);
        if (err && err->osCode() != platform::errorAlreadyExists) {
            log.error(format(R"(make folder "%s": %v)", folder, *err));
            return false;
        }
        if (!err) log.info(format(R"(made the folder "%s" for SYSTEM and Administrators only)", folder));
    }
    return true;
}

// Brings an existing folder to where only the trusted may change it or what is in it, says each
// change, reads it back and says what is true of it then.
bool lockFolder(const std::string& dir, const std::string& what, const std::vector<std::string>& trusted,
                const Log& log) {
    auto fail = [&](const Error& e) {
        log.error(e.message());
        return false;
    };
    auto sddl = platform::readSecurity(dir);
    if (!sddl) return fail(errorf("cannot read the access list of %q: %w", dir, sddl.error()));
    auto current = security::parseSddl(sddl.value());
    if (!current) return fail(errorf("cannot read the access list of %q: %w", dir, current.error()));
    if (!security::othersWhoMayChange(current.value(), security::Scope::folder, trusted).empty()) {
        const security::Locked locked = security::lockedForAdministrators(current.value(), trusted);
        if (Err err = platform::writeSecurity(dir, security::toSddl(locked.descriptor)))
            return fail(errorf("lock %s %q: %w", what, dir, *err));
        for (const auto& change : locked.changes) log.info(format(R"(%s "%s": %s)", what, dir, change));
    }
    // What is true now, as the system gives it back.
    auto after = platform::readSecurity(dir);
    if (!after) return fail(errorf("cannot read the access list of %q: %w", dir, after.error()));
    auto read = security::parseSddl(after.value());
    if (!read) return fail(errorf("cannot read the access list of %q: %w", dir, read.error()));
    const auto others = security::othersWhoMayChange(read.value(), security::Scope::folder, trusted);
    if (!others.empty()) {
        std::string names;
        for (const auto& c : others) names += (names.empty() ? "" : ", ") + nameOf(c.sid);
        return fail(
            Error::make(format(R"(%s "%s" could not be locked: %s may still change it)", what, dir, names)));
    }
    std::vector<std::string> who{"SYSTEM", "Administrators"};
    for (const auto& c : security::othersWhoMayChange(read.value(), security::Scope::folder))
        who.push_back(nameOf(c.sid) + " (the installing administrator)");
    std::string list = who.front();
    for (std::size_t i = 1; i < who.size(); ++i) list += (i + 1 == who.size() ? " and " : ", ") + who[i];
    log.info(format(R"(%s "%s": owned by %s; only %s may change it or what is in it)", what, dir,
                    nameOf(read->owner), list));
    return true;
}

// The log files of `dir` that are links (reparse points): the service would write through them.
Err refuseLinkedLogs(const std::string& dir) {
    for (const char* name : {supervisorLogName, stdoutLogName, stderrLogName}) {
        const std::string path = joinWindowsPath(dir, name);
        if (platform::pathInfo(path).link)
            return Error::make(format(
                R"("%s" is a link (a reparse point): the service would write where it leads, as LocalSystem, )"
                "so it is refused. Delete it; the service makes its log files itself.",
                path));
    }
    return std::nullopt;
}

}  // namespace

Result<Decision> checkInstall(const Session& session, const Log& log) {
    auto refuse = [&](const Error& error) -> Result<Decision> {
        log.error(error.message());
        return error;
    };
    Decision decision;
    auto step = [&](const char* name, const std::vector<std::string>& fields) {
        decision.steps.emplace_back(name, packFields(fields));
    };

    if (session.removing) {
        const std::string& name = session.remembered.name;
        decision.values = session.remembered;
        if (name.empty()) return decision;
        if (session.replacedByUpgrade) {
            log.info(format(R"(a newer version replaces this one: the service "%s" stays as it is)", name));
            return decision;
        }
        auto service = serviceOf(name);
        if (!service)
            return refuse(wrap(format("cannot read the service entry \"%s\"", name), service.error()));
        if (service->exists && service->status.state != ServiceState::stopped) {
            step(undoStopStep, {name});
            step(stopServiceStep, {name});
        }
        step(removeEntryStep, {name});
        return decision;
    }

    // The entry and state of the service the plan names, read once.
    Service found;
    Facts facts;
    facts.given = session.given;
    facts.remembered = session.remembered;
    facts.newerInstalled = session.newerInstalled || versionAbove(session.rememberedVersion, session.version);
    facts.commonAppData = session.commonAppData;
    facts.entryOf = [&found](const std::string& name) -> Result<Entry> {
        auto service = serviceOf(name);
        if (!service) return service.error();
        found = service.value();
        return Entry{found.exists, found.config.binaryPath, found.config.displayName,
                     found.config.description};
    };
    facts.kindOf = [](const std::string& path) { return platform::pathInfo(path).kind; };
    Result<Plan> planned = planInstall(facts);
    if (!planned) return refuse(planned.error());
    const Plan& plan = planned.value();
    const Values& v = plan.values;
    decision.values = v;
    const bool installed = !session.remembered.name.empty();
    const bool running = found.exists && found.status.state != ServiceState::stopped;
    // A first install starts the service; a change to what is there keeps its state.
    const bool start = running || (!installed && plan.step == EntryStep::create);

    // velmora runs as LocalSystem: nobody but the administrators may change what it runs.
    auto admin = platform::administratorSid();
    if (!admin) return refuse(errorf("cannot read who runs this installation: %w", admin.error()));
    std::vector<std::string> trusted;
    if (!admin.value().empty()) trusted.push_back(admin.value());
    if (Err err = refuseChangeable(v.exe, trusted)) return refuse(*err);
    if (Err err = refuseLinkedLogs(v.logDir)) return refuse(*err);

    const std::string program = joinWindowsPath(session.installDir, programFileName);
    if (running) {
        step(undoStopStep, {v.name});
        step(stopServiceStep, {v.name});
    }
    if (platform::pathInfo(program).kind == PathKind::file) {
        const std::string kept = program + keptSuffix;
        // The remembered values come back too where a product is installed (its key, then
        // name and value pairs); none for a first install or a takeover.
        std::vector<std::string> restore{program, kept, installed ? rememberedKey : ""};
        if (installed) {
            const Values& had = session.remembered;
            restore.insert(restore.end(), {"InstallDir", had.installDir, "ServiceName", had.name, "Exe",
                                           had.exe, "LogDir", had.logDir, "DisplayName", had.display,
                                           "Description", had.desc, "Version", session.rememberedVersion});
        }
        step(restoreProgramStep, restore);
        step(keepProgramStep, {program, kept});
        step(dropKeptStep, {kept});
    }
    // The folders it uses end locked; a rollback gives those that others could change their
    // access lists back.
    std::vector<std::string> undoLock;
    for (const std::string& dir : {v.logDir, session.installDir}) {
        if (platform::pathInfo(dir).kind != PathKind::folder) continue;
        auto changers = changersOf(dir, security::Scope::folder, trusted);
        if (!changers) return refuse(changers.error());
        if (changers->empty()) continue;
        auto sddl = platform::readSecurity(dir);
        if (!sddl) return refuse(errorf("cannot read the access list of %q: %w", dir, sddl.error()));
        undoLock.insert(undoLock.end(), {dir, sddl.value()});
    }
    if (!undoLock.empty()) step(undoLockStep, undoLock);
    step(lockFoldersStep, {admin.value(), v.logDir, session.installDir});
    step(undoEntryStep, {v.name, plan.oldBinaryPath, found.config.displayName, found.config.description});
    step(writeEntryStep, {v.name, program, v.exe, v.logDir, v.display, v.desc});
    if (start) step(startAndVerifyStep, {v.name, v.exe, v.logDir});

    const char* what = plan.step == EntryStep::create     ? "writes a new entry"
                       : plan.step == EntryStep::takeOver ? "takes over the entry made by hand"
                                                          : "keeps the installed entry";
    log.info(format(R"(the service "%s" %s: program "%s", EXE "%s", LOGDIR "%s"%s)", v.name, what, program,
                    v.exe, v.logDir, plan.makeLogDir ? " (made by this installation)" : ""));
    if (!start)
        log.info(format(R"(the service "%s" was not running: it is left stopped, and velmora is not started)",
                        v.name));
    else if (running)
        log.info(
            format(R"(the service "%s" runs: it is stopped for the change, then started again)", v.name));
    return decision;
}

bool stopService(const std::string& data, const Log& log) {
    auto f = fieldsOf(stopServiceStep, data, {1}, log);
    if (!f) return false;
    return stopAndWait(f.value()[0], log, log.error);
}

bool undoStop(const std::string& data, const Log& log) {
    auto f = fieldsOf(undoStopStep, data, {1}, log);
    if (!f) return true;
    const std::string& name = f.value()[0];
    if (Err err = velmora::start(name))
        log.info(format(R"(start the service "%s" again: %v)", name, *err));
    else
        log.info(format(R"(started the service "%s" again)", name));
    return true;
}

bool keepProgram(const std::string& data, const Log& log) {
    auto f = fieldsOf(keepProgramStep, data, {2}, log);
    if (!f) return false;
    const std::string &program = f.value()[0], &kept = f.value()[1];
    if (Err err = platform::copyFile(program, kept)) {
        log.error(format(R"(keep "%s" as "%s": %v)", program, kept, *err));
        return false;
    }
    return true;
}

bool restoreProgram(const std::string& data, const Log& log) {
    auto f = fieldsOf(restoreProgramStep, data, {3, true}, log);
    if (!f) return true;
    const auto& fields = f.value();
    const std::string &program = fields[0], &kept = fields[1];
    if (platform::pathInfo(kept).kind == PathKind::file) {
        if (Err err = platform::copyFile(kept, program))
            log.info(format(R"(put "%s" back: %v)", program, *err));
        else if (Err gone = platform::deleteFile(kept))
            log.info(format(R"(put "%s" back; delete "%s": %v)", program, kept, *gone));
        else
            log.info(format(R"(put "%s" back)", program));
    }
    if (!fields[2].empty()) {
        std::vector<std::pair<std::string, std::string>> values;
        for (std::size_t i = 3; i + 1 < fields.size(); i += 2) values.emplace_back(fields[i], fields[i + 1]);
        if (Err err = platform::writeMachineStrings(fields[2], values))
            log.info(format(R"(write the remembered values back under "%s": %v)", fields[2], *err));
        else
            log.info(format(R"(wrote the remembered values back under "%s")", fields[2]));
    }
    return true;
}

bool dropKept(const std::string& data, const Log& log) {
    auto f = fieldsOf(dropKeptStep, data, {1}, log);
    if (!f) return true;
    if (platform::pathInfo(f.value()[0]).kind != PathKind::file) return true;
    if (Err err = platform::deleteFile(f.value()[0]))
        log.info(format(R"(delete "%s": %v)", f.value()[0], *err));
    return true;  // a commit step cannot fail the install any more
}

bool undoLock(const std::string& data, const Log& log) {
    auto f = fieldsOf(undoLockStep, data, {2, true}, log);
    if (!f) return true;
    const auto& fields = f.value();
    // Pairs from the first field on: path and its access list as it was.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (Err err = platform::writeSecurity(fields[i], fields[i + 1]))
            log.info(format(R"(give "%s" its access list back: %v)", fields[i], *err));
        else
            log.info(format(R"(gave "%s" its access list back)", fields[i]));
    }
    return true;
}

bool lockFolders(const std::string& data, const Log& log) {
    auto f = fieldsOf(lockFoldersStep, data, {3}, log);
    if (!f) return false;
    const std::string &admin = f.value()[0], &logDir = f.value()[1], &installDir = f.value()[2];
    std::vector<std::string> trusted;
    if (!admin.empty()) trusted.push_back(admin);
    if (!makeLocked(logDir, log)) return false;
    if (!lockFolder(logDir, "the log folder", trusted, log)) return false;
    if (!lockFolder(installDir, "the program folder", trusted, log)) return false;
    // Now that nobody else may add one: a log file that is a link is refused.
    if (Err err = refuseLinkedLogs(logDir)) {
        log.error(err->message());
        return false;
    }
    return true;
}

namespace {

// Points an existing entry at `binaryPath` and gives it the display name and description, the
// rest of it (start type, account, recovery) as it is.
Err changeEntry(const std::string& name, const platform::ServiceConfig& now, const std::string& binaryPath,
                const std::string& display, const std::string& desc) {
    auto opened = openService(name, platform::serviceChangeConfig);
    if (!opened) return opened.error();
    if (Err err = platform::changeServiceBinaryPath(opened.value(), binaryPath))
        return errorf("change service %q: %w", name, *err);
    if (now.displayName != display) {
        if (Err err = platform::changeServiceDisplayName(opened.value(), display))
            return errorf("change service %q: %w", name, *err);
    }
    if (now.description != desc) {
        if (Err err = platform::setDescription(opened.value(), desc))
            return errorf("change service %q: %w", name, *err);
    }
    return std::nullopt;
}

}  // namespace

bool writeEntry(const std::string& data, const Log& log) {
    auto f = fieldsOf(writeEntryStep, data, {6}, log);
    if (!f) return false;
    const auto& v = f.value();
    const std::string &name = v[0], &program = v[1], &exe = v[2], &logDir = v[3], &display = v[4],
                      &desc = v[5];
    auto service = serviceOf(name);
    if (!service) {
        log.error(format(R"(read service "%s": %v)", name, service.error()));
        return false;
    }
    if (service->exists) {
        const std::string line = serviceCommandLine(program, exe, logDir);
        if (Err err = changeEntry(name, service->config, line, display, desc)) {
            log.error(err->message());
            return false;
        }
        log.info(format(R"(the service "%s" runs %s)", name, line));
        return true;
    }
    if (Err err = installProgram(program, name, exe, logDir, display, desc)) {
        log.error(err->message());
        return false;
    }
    log.info(format(R"(installed the service "%s")", name));
    return true;
}

bool undoEntry(const std::string& data, const Log& log) {
    auto f = fieldsOf(undoEntryStep, data, {4}, log);
    if (!f) return true;
    const std::string &name = f.value()[0], &oldBinaryPath = f.value()[1];
    auto service = serviceOf(name);
    if (!service || !service->exists) return true;
    // What the install started stops before its entry goes or runs another program.
    if (!stopAndWait(name, log, [&](const std::string& why) { log.info("undo: " + why); })) {
        log.info(format(R"(the service "%s" is left as it is: it could not be stopped)", name));
        return true;
    }
    Err err = oldBinaryPath.empty()
                  ? velmora::remove(name)
                  : changeEntry(name, service->config, oldBinaryPath, f.value()[2], f.value()[3]);
    if (err)
        log.info(format(R"(undo the service "%s": %v)", name, *err));
    else if (oldBinaryPath.empty())
        log.info(format(R"(undid the service "%s": its entry is removed)", name));
    else
        log.info(format(R"(undid the service "%s": it runs %s again)", name, oldBinaryPath));
    return true;  // a rollback goes on whatever fails
}

bool startAndVerify(const std::string& data, const Log& log) {
    auto f = fieldsOf(startAndVerifyStep, data, {3}, log);
    if (!f) return false;
    const std::string &name = f.value()[0], &exe = f.value()[1], &logDir = f.value()[2];
    auto service = openService(name, platform::serviceStart | platform::serviceQueryStatus);
    if (!service) {
        log.error(service.error().message());
        return false;
    }
    const std::string supervisorLog = joinWindowsPath(logDir, supervisorLogName);
    // Read before the start: every line the service writes from its start on is new.
    const auto logSize = platform::fileSize(supervisorLog);
    const std::uint64_t logBefore = logSize ? logSize.value() : 0;
    auto failed = [&](const std::string& why) {
        log.error(why);
        const auto lines = linesSince(supervisorLog, logBefore);
        if (lines.empty()) log.info(format("%s has no new line", supervisorLog));
        for (const auto& line : lines) log.info(format("%s: %s", supervisorLog, line));
        return false;
    };
    if (Err err = platform::startService(service.value()); err && err->osCode() != errorServiceAlreadyRunning)
        return failed(format("start service: %v", *err));
    // The service reports running before it starts velmora: the install has succeeded once a
    // process started from EXE, a child of the service, has run for settleTime from when it was
    // first seen, and it was the first run the service started (velmora-svc.log names each).
    // A velmora that exits before, one seen only after the service started it again, or a
    // service that stops (velmora cannot be started, or it gave up) fails it, by rule.
    std::string why;
    auto up = pollService(service.value(), [&](const ServiceProcessStatus& status) -> Result<bool> {
        if (status.state == ServiceState::stopped) {
            why = format(R"(the service "%s" stopped (exit code %d): velmora does not run)", name,
                         status.win32ExitCode);
            return true;
        }
        if (status.state != ServiceState::running) return false;
        auto pid = childStartedFrom(status.processId, exe);
        if (!pid) return errorf("list processes: %w", pid.error());
        if (pid.value() == 0) return false;
        auto watched = platform::watchProcess(pid.value());
        if (!watched) {  // gone between the list and the open
            why = format("velmora (pid %d) exited as soon as it was seen: it must stay up for %d s",
                         pid.value(), settleTime.count());
            return true;
        }
        const platform::MonoTime seen = platform::now().mono;
        auto ended = platform::waitProcessEnd(watched.value(), settleTime);
        if (!ended) return errorf("wait for velmora (pid %d): %w", pid.value(), ended.error());
        if (ended.value()) {
            const auto after =
                std::chrono::duration_cast<std::chrono::milliseconds>(platform::now().mono - seen);
            why = format("velmora (pid %d) exited %d ms after it was first seen: it must stay up for %d s",
                         pid.value(), after.count(), settleTime.count());
            return true;
        }
        const std::uint32_t first = firstStarted(linesSince(supervisorLog, logBefore, logReadLimit));
        if (first != 0 && first != pid.value()) {
            why = format(
                "velmora (pid %d), the first run the service started, exited before it was seen; the "
                "run seen (pid %d) was started again after it: the first run must stay up for %d s",
                first, pid.value(), settleTime.count());
            return true;
        }
        log.info(
            format(R"(velmora runs: pid %d, up for %d s, started from "%s" by the service "%s" (pid %d))",
                   pid.value(), settleTime.count(), exe, name, status.processId));
        return true;
    });
    if (!up) return failed(up.error().message());
    if (!up.value()) return failed(format("velmora did not start within %ds", stateWaitTimeout.count()));
    if (!why.empty()) return failed(why);
    return true;
}

bool removeEntry(const std::string& data, const Log& log) {
    auto f = fieldsOf(removeEntryStep, data, {1}, log);
    if (!f) return false;
    const std::string& name = f.value()[0];
    auto service = serviceOf(name);
    if (service && !service->exists) {
        log.info(format(R"(the service "%s" is gone already)", name));
        return true;
    }
    if (Err err = velmora::remove(name)) {
        log.error(format(R"(remove service "%s": %v)", name, *err));
        return false;
    }
    log.info(format(R"(removed the service "%s")", name));
    return true;
}

}  // namespace velmora::package
