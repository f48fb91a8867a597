// Reading world files and control lines. Every member is checked: an unknown
// key or a value of the wrong type is an error that names where it is, so a
// typo in a world never goes unnoticed.

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/HAL/World.hpp"

namespace platform::hal {

namespace {

using nlohmann::json;

// Pairs a JSON value with the path that names it in messages, such as
// "devices[2].input[0].channels". Every reader below works through Node, so each failure carries
// the exact place. Node holds a reference, so the json document must outlive every Node made from
// it.
class Node {
public:
    Node(const json& value, std::string path) : value_(value), path_(std::move(path)) {}

    const json& value() const { return value_; }
    const std::string& path() const { return path_; }

    // An empty path is the document root and shows as "world"; the message becomes "<path>: <why>"
    // inside a WorldError.
    [[noreturn]] void fail(const std::string& why) const {
        throw WorldError((path_.empty() ? std::string("world") : path_) + ": " + why);
    }

    // Fails on a non-object, then on the first key not in keys, naming that key's path. Keys that
    // are listed but absent are fine.
    void expectObject(std::initializer_list<std::string_view> keys) const {
        if (!value_.is_object()) {
            fail("expected an object");
        }
        std::set<std::string_view> allowed(keys);
        for (const auto& item : value_.items()) {
            if (!allowed.contains(item.key())) {
                member(item.key()).fail("unknown key");
            }
        }
    }

    // Absent and null count the same, so writing null for a member asks for its default.
    bool has(std::string_view key) const { return value_.contains(key) && !value_.at(std::string(key)).is_null(); }

    // Paths grow as "key" at the root and "parent.key" below. at() throws the JSON library's error
    // for a missing key, so callers check has first.
    Node member(std::string_view key) const {
        return Node(value_.at(std::string(key)), path_.empty() ? std::string(key) : path_ + "." + std::string(key));
    }

    // Elements add "[i]" to the path: element 0 of "devices" is "devices[0]".
    Node element(std::size_t index) const { return Node(value_.at(index), path_ + "[" + std::to_string(index) + "]"); }

    std::string string() const {
        if (!value_.is_string()) {
            fail("expected a string");
        }
        return value_.get<std::string>();
    }

    bool boolean() const {
        if (!value_.is_boolean()) {
            fail("expected true or false");
        }
        return value_.get<bool>();
    }

    // Integers pass as well, converted to double.
    double number() const {
        if (!value_.is_number()) {
            fail("expected a number");
        }
        return value_.get<double>();
    }

    // Bounds are inclusive: integer(1, 64) takes 1 and 64 and fails on 0 or 65. A number written
    // with a fraction, such as 2.0, fails as not an integer.
    std::int64_t integer(std::int64_t low, std::int64_t high) const {
        if (!value_.is_number_integer()) {
            fail("expected an integer");
        }
        // Positive numbers come in as unsigned; one beyond the signed range
        // is out of range, not something else.
        if (value_.is_number_unsigned() &&
            value_.get<std::uint64_t>() > std::uint64_t(std::max<std::int64_t>(high, 0))) {
            fail("out of range");
        }
        // Comparing with max(high, 0) keeps a negative high from becoming a huge unsigned bound.
        // Past that check the value fits int64_t, so this read is exact.
        auto v = value_.get<std::int64_t>();
        if (v < low || v > high) {
            fail("out of range");
        }
        return v;
    }

    // Fails unless the value is an array; callers loop up to this count with element().
    std::size_t size() const {
        if (!value_.is_array()) {
            fail("expected an array");
        }
        return value_.size();
    }

    // Null or absent gives nullopt; any other value that is not a string fails.
    std::optional<std::string> optionalString(std::string_view key) const {
        return has(key) ? std::optional(member(key).string()) : std::nullopt;
    }

private:
    const json& value_;
    std::string path_;
};

// Absolute paths and an empty base pass unchanged; otherwise base "/w" and text "a.wav" give
// "/w/a.wav".
std::filesystem::path resolve(const std::filesystem::path& base, const std::string& text) {
    std::filesystem::path path(text);
    return path.is_absolute() || base.empty() ? path : base / path;
}

// A status is an integer in the int32_t range or a string of exactly four characters turned into
// its code. Any other string fails, and other types fail in integer().
OSStatus readStatus(const Node& node) {
    if (node.value().is_string()) {
        auto text = node.string();
        if (text.size() != 4) {
            node.fail("a status is a number or a four-character code");
        }
        return static_cast<OSStatus>(fourCharCode(text));
    }
    return static_cast<OSStatus>(node.integer(INT32_MIN, INT32_MAX));
}

// Unlike readStatus, this accepts only the four-character string form.
std::uint32_t readCode(const Node& node) {
    auto text = node.string();
    if (text.size() != 4) {
        node.fail("expected a four-character code");
    }
    return fourCharCode(text);
}

// A signal is the string "silence" or an object with a "type". Missing members take defaults: a
// tone is 440 Hz at 0.25, noise is 0.05 with seed 1, and a file loops at gain 1.0. A file's
// relative path is resolved against base.
SignalDescription readSignal(const Node& node, const std::filesystem::path& base) {
    if (node.value().is_string()) {
        if (node.string() == "silence") {
            return SignalDescription::silence();
        }
        node.fail("a signal is an object or \"silence\"");
    }
    node.expectObject({"type", "frequency", "amplitude", "seed", "path", "loop", "gain"});
    if (!node.has("type")) {
        node.fail("missing \"type\"");
    }
    auto type = node.member("type").string();
    SignalDescription desc;
    if (type == "silence") {
        desc = SignalDescription::silence();
    } else if (type == "tone") {
        desc = SignalDescription::tone(node.has("frequency") ? node.member("frequency").number() : 440.0,
                                       node.has("amplitude") ? node.member("amplitude").number() : 0.25);
    } else if (type == "noise") {
        desc =
            SignalDescription::noise(node.has("amplitude") ? node.member("amplitude").number() : 0.05,
                                     node.has("seed") ? std::uint64_t(node.member("seed").integer(0, INT64_MAX)) : 1);
    } else if (type == "file") {
        if (!node.has("path")) {
            node.fail("a file signal needs \"path\"");
        }
        desc = SignalDescription::file(resolve(base, node.member("path").string()),
                                       node.has("loop") ? node.member("loop").boolean() : true,
                                       node.has("gain") ? node.member("gain").number() : 1.0);
    } else {
        node.member("type").fail("unknown signal type \"" + type + "\"");
    }
    return desc;
}

// Either key may hold the signals, but not both; neither gives an empty list. "signal" is read
// first, so an error inside it is reported before the conflict.
std::vector<SignalDescription> readSignals(const Node& node, const std::filesystem::path& base) {
    std::vector<SignalDescription> signals;
    if (node.has("signal")) {
        signals.push_back(readSignal(node.member("signal"), base));
    }
    if (node.has("signals")) {
        if (node.has("signal")) {
            node.fail("give \"signal\" or \"signals\", not both");
        }
        auto list = node.member("signals");
        for (std::size_t i = 0; i < list.size(); ++i) {
            signals.push_back(readSignal(list.element(i), base));
        }
    }
    return signals;
}

// Channels run from 1 to 64, with a default of 1; format members left out keep the
// StreamFormatDescription defaults.
DeviceStreamDescription readStream(const Node& node, const std::filesystem::path& base) {
    node.expectObject({"channels", "format", "signal", "signals"});
    DeviceStreamDescription stream;
    if (node.has("channels")) {
        stream.channels = static_cast<std::uint32_t>(node.member("channels").integer(1, 64));
    }
    if (node.has("format")) {
        auto format = node.member("format");
        format.expectObject({"formatID", "float", "bits"});
        if (format.has("formatID")) {
            stream.format.formatID = readCode(format.member("formatID"));
        }
        if (format.has("float")) {
            stream.format.isFloat = format.member("float").boolean();
        }
        if (format.has("bits")) {
            stream.format.bitsPerChannel = static_cast<std::uint32_t>(format.member("bits").integer(1, 64));
        }
    }
    stream.signals = readSignals(node, base);
    // Zero or one signal is always allowed, the single one serving every channel. A longer list
    // must match the channel count, so two channels take 1 or 2 signals and fail with 3.
    if (stream.signals.size() > 1 && stream.signals.size() != stream.channels) {
        node.fail("\"signals\" needs one signal per channel");
    }
    return stream;
}

// The uid is required and cannot be empty, and the name falls back to it. sampleRate must lie
// between 0 and 1e6, and bufferFrames between 1 and 1,048,576, so a written 0 is refused while
// leaving the key out keeps the 0 default.
DeviceDescription readDevice(const Node& node, const std::filesystem::path& base) {
    node.expectObject(
        {"uid", "name", "transport", "hidden", "sampleRate", "bufferFrames", "input", "output", "aggregatable"});
    DeviceDescription device;
    if (!node.has("uid")) {
        node.fail("missing \"uid\"");
    }
    device.uid = node.member("uid").string();
    if (device.uid.empty()) {
        node.member("uid").fail("a uid cannot be empty");
    }
    device.name = node.has("name") ? node.member("name").string() : device.uid;
    if (node.has("transport")) {
        // transportTypeFromText throws without a path; catching it here rethrows the same text
        // under the member, as "devices[0].transport: unknown transport type ...".
        try {
            device.transportType = transportTypeFromText(node.member("transport").string());
        } catch (const WorldError& error) {
            node.member("transport").fail(error.what());
        }
    }
    if (node.has("hidden")) {
        device.hidden = node.member("hidden").boolean();
    }
    if (node.has("sampleRate")) {
        device.sampleRate = node.member("sampleRate").number();
        if (device.sampleRate < 0 || device.sampleRate > 1e6) {
            node.member("sampleRate").fail("out of range");
        }
    }
    if (node.has("bufferFrames")) {
        device.bufferFrames = static_cast<std::uint32_t>(node.member("bufferFrames").integer(1, 1 << 20));
    }
    if (node.has("aggregatable")) {
        device.aggregatable = node.member("aggregatable").boolean();
    }
    // Input and output are arrays of stream objects, read in order; a setSignal stream index
    // counts positions in the input list.
    for (auto direction : {"input", "output"}) {
        if (!node.has(direction)) {
            continue;
        }
        auto list = node.member(direction);
        auto& streams = std::string_view(direction) == "input" ? device.input : device.output;
        for (std::size_t i = 0; i < list.size(); ++i) {
            streams.push_back(readStream(list.element(i), base));
        }
    }
    return device;
}

// Every element must be a string. An empty array gives a present but empty list, while a missing
// key leaves the optional unset.
std::vector<std::string> readStrings(const Node& node) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < node.size(); ++i) {
        values.push_back(node.element(i).string());
    }
    return values;
}

// Trees deeper than this are refused: a world file is no place for
// unbounded recursion.
constexpr int maximumElementDepth = 64;

// Depth 0 is a window's root. Depths 0 to 64 pass, 65 levels in all, and depth 65 fails before
// recursing further, which bounds the stack the recursion uses.
AccessibilityElementDescription readElement(const Node& node, int depth) {
    if (depth > maximumElementDepth) {
        node.fail("nested too deeply");
    }
    node.expectObject({"role", "url", "children"});
    AccessibilityElementDescription element;
    element.role = node.optionalString("role");
    element.url = node.optionalString("url");
    if (node.has("children")) {
        auto children = node.member("children");
        for (std::size_t i = 0; i < children.size(); ++i) {
            element.children.push_back(readElement(children.element(i), depth + 1));
        }
    }
    return element;
}

// A pid from 1 to INT32_MAX is required. The name defaults to empty, and without an accessibility
// block the application has no windows and stays responsive.
ApplicationDescription readApplication(const Node& node) {
    node.expectObject({"pid", "bundleId", "name", "accessibility"});
    if (!node.has("pid")) {
        node.fail("missing \"pid\"");
    }
    ApplicationDescription app;
    app.pid = static_cast<std::int32_t>(node.member("pid").integer(1, INT32_MAX));
    app.bundleId = node.optionalString("bundleId");
    app.name = node.optionalString("name").value_or("");
    if (node.has("accessibility")) {
        auto ax = node.member("accessibility");
        ax.expectObject({"focusedWindow", "mainWindow", "unresponsive"});
        if (ax.has("focusedWindow")) {
            app.focusedWindow = readElement(ax.member("focusedWindow"), 0);
        }
        if (ax.has("mainWindow")) {
            app.mainWindow = readElement(ax.member("mainWindow"), 0);
        }
        if (ax.has("unresponsive")) {
            app.unresponsive = ax.member("unresponsive").boolean();
        }
    }
    return app;
}

// A pid of at least 1 is required, while responsiblePid may be 0. Device lists are kept as given;
// their uids are not checked against the devices here.
ProcessDescription readProcess(const Node& node, const std::filesystem::path& base) {
    node.expectObject({"pid", "bundleId", "executable", "responsiblePid", "runningInput", "runningOutput",
                       "inputDevices", "outputDevices", "output"});
    ProcessDescription process;
    if (!node.has("pid")) {
        node.fail("missing \"pid\"");
    }
    process.pid = static_cast<std::int32_t>(node.member("pid").integer(1, INT32_MAX));
    process.bundleId = node.optionalString("bundleId");
    process.executable = node.optionalString("executable");
    if (node.has("responsiblePid")) {
        process.responsiblePid = static_cast<std::int32_t>(node.member("responsiblePid").integer(0, INT32_MAX));
    }
    if (node.has("runningInput")) {
        process.runningInput = node.member("runningInput").boolean();
    }
    if (node.has("runningOutput")) {
        process.runningOutput = node.member("runningOutput").boolean();
    }
    if (node.has("inputDevices")) {
        process.inputDevices = readStrings(node.member("inputDevices"));
    }
    if (node.has("outputDevices")) {
        process.outputDevices = readStrings(node.member("outputDevices"));
    }
    if (node.has("output")) {
        process.output = readSignal(node.member("output"), base);
    }
    return process;
}

// "granted" is accepted as a synonym of "authorized". Anything else unlisted fails, and fail never
// returns, so no value follows it.
AuthorizationStatus readAuthorization(const Node& node) {
    auto text = node.string();
    if (text == "authorized" || text == "granted") {
        return AuthorizationStatus::authorized;
    }
    if (text == "denied") {
        return AuthorizationStatus::denied;
    }
    if (text == "restricted") {
        return AuthorizationStatus::restricted;
    }
    if (text == "notDetermined") {
        return AuthorizationStatus::notDetermined;
    }
    node.fail("unknown authorization \"" + text + "\"");
}

// The key must be written, but null is allowed and means no default: contains() sees a null member
// where has() does not.
std::optional<std::string> readOptionalUid(const Node& node, std::string_view key) {
    if (!node.value().contains(key)) {
        node.fail("missing \"" + std::string(key) + "\" (a uid or null)");
    }
    return node.optionalString(key);
}

// Builds one event from an object with a "type". Each type allows its own keys, and scripted
// events (timed) also allow "at", which parseWorld reads. Only the shape is checked here; whether
// uids and pids exist is checked when apply runs the event.
WorldEvent readEvent(const Node& node, const std::filesystem::path& base, bool timed) {
    if (!node.value().is_object()) {
        node.fail("expected an object");
    }
    if (!node.has("type")) {
        node.fail("missing \"type\"");
    }
    auto type = node.member("type").string();
    // Unlike Node::expectObject, the message names the event type, as in "event.uid: unknown key
    // for a "removeDevice" event".
    auto keys = [&](std::initializer_list<std::string_view> extra) {
        std::vector<std::string_view> all{"type"};
        if (timed) {
            all.push_back("at");
        }
        all.insert(all.end(), extra.begin(), extra.end());
        std::set<std::string_view> allowed(all.begin(), all.end());
        for (const auto& item : node.value().items()) {
            if (!allowed.contains(item.key())) {
                node.member(item.key()).fail("unknown key for a \"" + type + "\" event");
            }
        }
    };
    // Names the missing key and the event type; a null value counts as missing.
    auto required = [&](std::string_view key) {
        if (!node.has(key)) {
            node.fail("a \"" + type + "\" event needs \"" + std::string(key) + "\"");
        }
        return node.member(key);
    };
    if (type == "addDevice") {
        keys({"device"});
        return event::AddDevice{readDevice(required("device"), base)};
    }
    if (type == "removeDevice") {
        keys({"device"});
        return event::RemoveDevice{required("device").string()};
    }
    if (type == "setDefaultInput") {
        keys({"device"});
        return event::SetDefaultInput{readOptionalUid(node, "device")};
    }
    if (type == "setDefaultOutput") {
        keys({"device"});
        return event::SetDefaultOutput{readOptionalUid(node, "device")};
    }
    if (type == "stallCallbacks") {
        keys({"device", "seconds"});
        event::StallCallbacks stall{node.optionalString("device"), std::nullopt};
        if (node.has("seconds")) {
            // Seconds may be zero or more; leaving them out stalls until a resume.
            stall.seconds = node.member("seconds").number();
            if (*stall.seconds < 0) {
                node.member("seconds").fail("cannot be negative");
            }
        }
        return stall;
    }
    if (type == "resumeCallbacks") {
        keys({"device"});
        return event::ResumeCallbacks{node.optionalString("device")};
    }
    if (type == "canSleep") {
        keys({});
        return event::CanSleep{};
    }
    if (type == "sleep") {
        keys({});
        return event::Sleep{};
    }
    if (type == "wake") {
        keys({});
        return event::Wake{};
    }
    if (type == "setMicrophonePermission") {
        keys({"status"});
        return event::SetMicrophonePermission{readAuthorization(required("status"))};
    }
    if (type == "setAccessibility") {
        keys({"trusted"});
        return event::SetAccessibility{required("trusted").boolean()};
    }
    if (type == "addProcess") {
        keys({"process"});
        return event::AddProcess{readProcess(required("process"), base)};
    }
    if (type == "updateProcess") {
        keys({"process"});
        return event::UpdateProcess{readProcess(required("process"), base)};
    }
    if (type == "removeProcess") {
        keys({"pid"});
        return event::RemoveProcess{static_cast<std::int32_t>(required("pid").integer(1, INT32_MAX))};
    }
    if (type == "updateApplication") {
        keys({"application"});
        return event::UpdateApplication{readApplication(required("application"))};
    }
    if (type == "removeApplication") {
        keys({"pid"});
        return event::RemoveApplication{static_cast<std::int32_t>(required("pid").integer(1, INT32_MAX))};
    }
    if (type == "setSignal") {
        keys({"device", "stream", "signal", "signals"});
        event::SetSignal set;
        set.device = required("device").string();
        if (node.has("stream")) {
            // Stream indexes run from 0 to 1024; whether the device has that many input streams is
            // checked when the event is applied.
            set.stream = static_cast<std::size_t>(node.member("stream").integer(0, 1024));
        }
        set.signals = readSignals(node, base);
        // A setSignal must set something, so an empty signal list is refused.
        if (set.signals.empty()) {
            node.fail("a \"setSignal\" event needs \"signal\" or \"signals\"");
        }
        return set;
    }
    // Any type text not matched above fails at the "type" member.
    node.member("type").fail("unknown event type \"" + type + "\"");
}

// Wraps the JSON library's parse errors in a WorldError with what as the subject, so the reader
// sees the same error type as for every other problem.
json parseText(std::string_view text, const std::string& what) {
    try {
        return json::parse(text);
    } catch (const json::exception& error) {  // also numbers out of range
        throw WorldError(what + " is not valid JSON: " + error.what());
    }
}

}  // namespace

// Reads the top-level members in a fixed order, so later checks can rely on earlier ones. The
// default uids are checked after every device is read, whatever order the keys have in the text.
// Absent members leave the World defaults.
World parseWorld(std::string_view text, const std::filesystem::path& base) {
    json document = parseText(text, "the world");
    Node root(document, "");
    root.expectObject({"devices", "defaultInput", "defaultOutput", "processes", "self", "applications", "permissions",
                       "faults", "events", "controlPipe", "trace", "sleepReplyTimeout", "responsibilityLookup"});
    World world;
    if (root.has("devices")) {
        auto list = root.member("devices");
        std::set<std::string> uids;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto device = readDevice(list.element(i), base);
            // Duplicates fail at the second occurrence: uids a, b, a fail at devices[2].
            if (!uids.insert(device.uid).second) {
                list.element(i).fail("uid \"" + device.uid + "\" is used twice");
            }
            world.devices.push_back(std::move(device));
        }
    }
    // A default must name one of the listed devices; null or absent leaves it unset.
    auto checkUid = [&](std::string_view key) -> std::optional<std::string> {
        auto uid = root.optionalString(key);
        if (uid) {
            bool found = false;
            for (const auto& device : world.devices) {
                found = found || device.uid == *uid;
            }
            if (!found) {
                root.member(key).fail("no device has uid \"" + *uid + "\"");
            }
        }
        return uid;
    };
    world.defaultInput = checkUid("defaultInput");
    world.defaultOutput = checkUid("defaultOutput");
    if (root.has("processes")) {
        auto list = root.member("processes");
        // Pids must be unique among processes, and applications are checked separately, so a
        // process and an application may share a pid.
        std::set<std::int32_t> pids;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto process = readProcess(list.element(i), base);
            if (!pids.insert(process.pid).second) {
                list.element(i).fail("pid " + std::to_string(process.pid) + " is used twice");
            }
            world.processes.push_back(std::move(process));
        }
    }
    if (root.has("self")) {
        auto self = root.member("self");
        self.expectObject({"bundleId"});
        world.selfBundleId = self.optionalString("bundleId");
    }
    if (root.has("applications")) {
        auto list = root.member("applications");
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto app = readApplication(list.element(i));
            // A duplicate pid fails at the later entry, as it does for processes.
            for (const auto& other : world.applications) {
                if (other.pid == app.pid) {
                    list.element(i).fail("pid " + std::to_string(app.pid) + " is used twice");
                }
            }
            world.applications.push_back(std::move(app));
        }
    }
    if (root.has("responsibilityLookup")) {
        world.responsibilityLookup = root.member("responsibilityLookup").boolean();
    }
    if (root.has("permissions")) {
        auto node = root.member("permissions");
        node.expectObject({"microphone", "accessibility", "microphoneAnswer", "microphoneAnswerAfter"});
        if (node.has("microphone")) {
            world.permissions.microphone = readAuthorization(node.member("microphone"));
        }
        if (node.has("accessibility")) {
            world.permissions.accessibility = node.member("accessibility").boolean();
        }
        // There are three cases: absent keeps the authorized default, null means the prompt is
        // never answered, and any other value must be authorized or denied.
        if (node.value().contains("microphoneAnswer")) {
            if (!node.has("microphoneAnswer")) {
                world.permissions.microphoneAnswer.reset();
            } else {
                auto answer = node.member("microphoneAnswer");
                auto status = readAuthorization(answer);
                if (status != AuthorizationStatus::authorized && status != AuthorizationStatus::denied) {
                    answer.fail("the user answers authorized, denied or null");
                }
                world.permissions.microphoneAnswer = status;
            }
        }
        if (node.has("microphoneAnswerAfter")) {
            auto after = node.member("microphoneAnswerAfter");
            world.permissions.microphoneAnswerAfter = after.number();
            // The delay runs from 0 to 3600 seconds inclusive.
            if (!(world.permissions.microphoneAnswerAfter >= 0 && world.permissions.microphoneAnswerAfter <= 3600)) {
                after.fail("out of range");
            }
        }
    }
    if (root.has("faults")) {
        auto node = root.member("faults");
        node.expectObject({"calls", "properties"});
        if (node.has("calls")) {
            auto calls = node.member("calls");
            // Only these five call names are accepted; each value is a status as readStatus takes
            // it.
            calls.expectObject({"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
                                "AudioDeviceCreateIOProcIDWithBlock", "AudioDeviceStart", "IORegisterForSystemPower"});
            for (const auto& item : calls.value().items()) {
                world.faults.calls[item.key()] = readStatus(calls.member(item.key()));
            }
        }
        if (node.has("properties")) {
            auto list = node.member("properties");
            for (std::size_t i = 0; i < list.size(); ++i) {
                auto entry = list.element(i);
                entry.expectObject({"object", "selector", "scope", "status"});
                if (!entry.has("object") || !entry.has("selector")) {
                    entry.fail("a property fault needs \"object\" and \"selector\"");
                }
                PropertyFault fault;
                fault.object = entry.member("object").string();
                fault.selector = readCode(entry.member("selector"));
                if (entry.has("scope")) {
                    auto scope = entry.member("scope").string();
                    // The fail in the last branch throws, so the 0u only gives the conditional a
                    // type.
                    fault.scope = scope == "input"    ? kAudioObjectPropertyScopeInput
                                  : scope == "output" ? kAudioObjectPropertyScopeOutput
                                  : scope == "global"
                                      ? kAudioObjectPropertyScopeGlobal
                                      : (entry.member("scope").fail("expected input, output or global"), 0u);
                }
                // Without a status the fault keeps kAudioHardwareUnspecifiedError.
                if (entry.has("status")) {
                    fault.status = readStatus(entry.member("status"));
                }
                world.faults.properties.push_back(std::move(fault));
            }
        }
    }
    if (root.has("events")) {
        auto list = root.member("events");
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto node = list.element(i);
            // "at" is checked here, before readEvent, so its message speaks of scripted events;
            // readEvent then allows "at" because timed is true.
            if (!node.value().is_object() || !node.has("at")) {
                node.fail("a scripted event needs \"at\" (seconds after start)");
            }
            double at = node.member("at").number();
            if (at < 0) {
                node.member("at").fail("cannot be negative");
            }
            // Events stay in file order here; runWorld sorts them by time.
            world.events.push_back(TimedEvent{at, readEvent(node, base, true)});
        }
    }
    if (root.has("controlPipe")) {
        // The control pipe and trace paths are resolved against base, as file signals are.
        world.controlPipe = resolve(base, root.member("controlPipe").string());
    }
    if (root.has("trace")) {
        world.traceFile = resolve(base, root.member("trace").string());
    }
    if (root.has("sleepReplyTimeout")) {
        world.sleepReplyTimeout = root.member("sleepReplyTimeout").number();
        // A timeout of 0 is allowed.
        if (world.sleepReplyTimeout < 0) {
            root.member("sleepReplyTimeout").fail("cannot be negative");
        }
    }
    return world;
}

// Reads the whole file and parses it with the file's directory as base, so relative paths in a
// world are relative to the file. Parse errors get the file path in front, as in "w/world.json:
// devices[0].uid: a uid cannot be empty". The cannot-be-read error is thrown before the try and
// gets no second prefix.
World loadWorldFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw WorldError("the world file " + path.string() + " cannot be read");
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        return parseWorld(text.str(), path.parent_path());
    } catch (const WorldError& error) {
        throw WorldError(path.string() + ": " + error.what());
    }
}

// Control lines use "event" as the root path, so errors read like "event.device: expected a
// string". timed is false, so "at" is an unknown key on a control line.
WorldEvent parseWorldEvent(std::string_view text, const std::filesystem::path& base) {
    json document = parseText(text, "the event");
    return readEvent(Node(document, "event"), base, false);
}

}  // namespace platform::hal
