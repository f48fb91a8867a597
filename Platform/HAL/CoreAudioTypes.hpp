/*
 * Declares the capture code's core audio types: object ids, property addresses, stream formats,
 * buffer lists and time stamps. Selector, scope, transport and status constants are built at
 * compile time by fourCharCode. The structs are plain values with defaults, so default-constructed
 * fields are zero or null, except a time stamp's rate scalar of 1.
 */
#pragma once

// The audio hardware layer's basic types and constants, as the capture code
// uses them. Property selectors, scopes and statuses are four-character codes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hal {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// Packs the characters big-endian, the first one in the highest byte used: "ab" gives 0x6162, and
// a four-character code fills all 32 bits. Characters past the fourth are ignored.
constexpr std::uint32_t fourCharCode(std::string_view code) {
    std::uint32_t value = 0;
    for (char c : code.substr(0, 4)) {
        // Casting through uint8_t keeps a char above 127 from sign-extending into the bits already
        // shifted in.
        value = (value << 8) | static_cast<std::uint8_t>(c);
    }
    return value;
}

// The code as its four characters; a value with non-printable bytes is
// written as its decimal number.
std::string fourCharText(std::uint32_t code);

// Zero is the "no object" id; id 1 is the system object, which the System object selectors below
// address.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

// Names one property by selector, scope and element; the defaulted equality compares all three
// fields.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector = 0;
    AudioObjectPropertyScope mScope = 0;
    AudioObjectPropertyElement mElement = 0;

    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// System object.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = fourCharCode("id2p");

// Any object.
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");

// Devices.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCharCode("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourCharCode("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCharCode("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCharCode("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCharCode("fsiz");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyActiveSubDeviceList = fourCharCode("agrp");

// Streams.
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourCharCode("sfmt");

// Process objects.
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCharCode("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCharCode("pbid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourCharCode("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");
constexpr AudioObjectPropertySelector kAudioProcessPropertyDevices = fourCharCode("pdv#");

// Transport types.
constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCharCode("bltn");
constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourCharCode("grup");
constexpr std::uint32_t kAudioDeviceTransportTypeAutoAggregate = fourCharCode("fgrp");
constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCharCode("virt");
constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCharCode("usb ");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCharCode("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourCharCode("hdmi");
constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourCharCode("dprt");
constexpr std::uint32_t kAudioDeviceTransportTypeAirPlay = fourCharCode("airp");
constexpr std::uint32_t kAudioDeviceTransportTypeThunderbolt = fourCharCode("thun");
constexpr std::uint32_t kAudioDeviceTransportTypePCI = fourCharCode("pci ");

// Statuses.
constexpr OSStatus kAudioHardwareNoError = 0;
// Statuses reuse fourCharCode through a cast to the signed status type; kAudio_ParamError below is
// a plain negative number instead.
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCharCode("!str"));
constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCharCode("!hog"));
constexpr OSStatus kAudio_ParamError = -50;

// Stream formats.
constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
// Format flags are single bits combined with bitwise or; a packed interleaved float format sets
// IsFloat and IsPacked and leaves IsNonInterleaved clear.
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// Describes a stream format; for interleaved packed 32-bit float samples, mBytesPerFrame is
// mChannelsPerFrame times 4 and mBitsPerChannel is 32.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;
};
// One double and eight 32-bit fields make 8 + 32 = 40 bytes with no padding; the assertion fails
// if padding or an added field changes that.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One buffer of a device cycle: interleaved samples of `mNumberChannels`
// channels, `mDataByteSize` bytes at `mData`.
struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    // mData is not owned by the buffer; whoever fills the list must keep the samples alive while
    // it is read.
    void* mData = nullptr;
};

// The buffers of one device cycle, one per stream, in stream order.
struct AudioBufferList {
    std::vector<AudioBuffer> mBuffers;

    // Derived from the vector's size, so the count can never disagree with the buffers actually
    // present.
    std::uint32_t mNumberBuffers() const { return static_cast<std::uint32_t>(mBuffers.size()); }
};

// Bits saying which AudioTimeStamp fields hold valid values; they combine with bitwise or.
constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

// mSampleTime counts frames as a double, mHostTime is a host clock reading, and mRateScalar
// defaults to 1, the nominal rate.
struct AudioTimeStamp {
    double mSampleTime = 0;
    std::uint64_t mHostTime = 0;
    double mRateScalar = 1.0;
    std::uint32_t mFlags = 0;
};

}  // namespace platform::hal
