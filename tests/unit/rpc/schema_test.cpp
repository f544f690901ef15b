// Wire facts of the RPC schema that clients rely on: exact encodings, explicit presence of the one optional field,
// and zero values that encode to nothing.
#include <corvane.pb.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Writes each byte as two lowercase hex digits and puts one space between bytes, so bytes 0x08
// 0x01 become "08 01" and empty input becomes "". This is the same form as the expected strings in
// wireCases.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned char keeps bytes of 0x80 and above from going negative, so
    // both shifts index within the 16 digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        // The high nibble comes first: byte 0xe8 gives 'e' here and then '8' from the low nibble.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One named case: encode builds and serializes its message only when the test runs, and expected
// is the result in the form hex writes.
struct WireCase
{
    const char *name;
    std::function<std::string()> encode;
    const char *expected;
};

// gtest calls this to print a parameter, so a failure names the case instead of dumping the
// struct's bytes.
void PrintTo(const WireCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string encode(const google::protobuf::Message &message)
{
    std::string bytes;
    // EXPECT is used instead of ASSERT because gtest's ASSERT can only be used in functions
    // returning void. A failed serialization records the failure and still returns the bytes.
    EXPECT_TRUE(message.SerializeToString(&bytes));
    return bytes;
}

const WireCase wireCases[] = {
    {"published without name",
     [] {
         Rpc::SetPublishedRequest m;
         // Name stays unset, so only field 1 (tag 08) is written. Compare the next case, which
         // differs only by an empty name.
         m.set_published(true);
         return encode(m);
     },
     "08 01"},
    {"published with empty name",
     [] {
         Rpc::SetPublishedRequest m;
         m.set_published(true);
         // Setting an empty name still marks it present, so it encodes as tag 12 with length 00.
         m.set_name("");
         return encode(m);
     },
     "08 01 12 00"},
    {"not published, empty name",
     [] {
         Rpc::SetPublishedRequest m;
         // A false published is the default and is omitted. The present empty name alone gives "12
         // 00".
         m.set_name("");
         return encode(m);
     },
     "12 00"},
    {"command request",
     [] {
         Rpc::CommandRequest m;
         m.set_command("AB");
         m.set_terminator("\r");
         // 1000 is 0x3e8. Its low 7 bits 0x68 plus the continuation bit give e8, and 1000 >> 7 = 7
         // gives the final 07.
         m.set_timeout(1000);
         return encode(m);
     },
     "0a 02 41 42 12 01 0d 18 e8 07"},
    {"negative time-out is a ten-byte varint",
     [] {
         Rpc::CommandRequest m;
         // A negative value is encoded as its 64-bit two's complement: nine ff bytes and then 01.
         m.set_timeout(-1);
         return encode(m);
     },
     "18 ff ff ff ff ff ff ff ff ff 01"},
    {"unsolicited interrupt byte",
     [] {
         Rpc::UnsolicitedDataResponse m;
         m.set_type(2);
         m.set_bytes(std::string("\x05", 1));
         return encode(m);
     },
     "08 02 12 01 05"},
    {"progress",
     [] {
         Rpc::ProgressResponse m;
         m.set_current(5);
         m.set_max(10);
         return encode(m);
     },
     "08 05 10 0a"},
    {"array request with only end",
     [] {
         Rpc::SetArrayRequest m;
         // Only field 4 is set, so the key is 4 << 3 with varint wire type 0, which is 0x20.
         m.set_end(7);
         return encode(m);
     },
     "20 07"},
    {"NUL bytes travel whole",
     [] {
         Rpc::CommandResponse m;
         // The explicit length of 3 keeps the embedded NUL. Without it the string would end after
         // "a".
         m.set_response(std::string("a\0b", 3));
         return encode(m);
     },
     "0a 03 61 00 62"},
    {"false success is empty", [] { return encode(Rpc::AssignIpResponse()); }, ""},
    {"type 0 is empty",
     [] {
         Rpc::TypeResponse m;
         // Even when set explicitly, zero in this field encodes to nothing, because the field does
         // not track presence.
         m.set_type(0);
         return encode(m);
     },
     ""},
    {"no addresses is empty", [] { return encode(Rpc::AddressesResponse()); }, ""},
};

class WireEncoding : public testing::TestWithParam<WireCase>
{
};

TEST_P(WireEncoding, EncodesExactly)
{
    // Comparing hex strings makes a mismatch show both byte lists in readable form.
    EXPECT_EQ(hex(GetParam().encode()), GetParam().expected);
}

// gtest test names may contain only letters, digits and '_', so every other character becomes '_'.
// For example, "type 0 is empty" becomes "type_0_is_empty".
INSTANTIATE_TEST_SUITE_P(Schema, WireEncoding, testing::ValuesIn(wireCases),
                         [](const testing::TestParamInfo<WireCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Schema, OptionalNameKeepsPresenceThroughParsing)
{
    struct
    {
        std::string wire;
        bool published;
        bool hasName;
    } cases[] = {
        {std::string("\x08\x01", 2), true, false},
        {std::string("\x08\x01\x12\x00", 4), true, true},
        {std::string("\x12\x00", 2), false, true},
    };
    for (const auto &c : cases) {
        Rpc::SetPublishedRequest m;
        // These are the same three wires that the encode cases produce. has_name tells absent from
        // empty, even though name() reads "" in every case.
        ASSERT_TRUE(m.ParseFromString(c.wire));
        EXPECT_EQ(m.published(), c.published);
        EXPECT_EQ(m.has_name(), c.hasName);
        EXPECT_EQ(m.name(), "");
    }
}

TEST(Schema, EmptyBytesReadAsZeroValues)
{
    Rpc::AssignIpResponse assign;
    Rpc::TypeResponse type;
    Rpc::AddressesResponse addresses;
    // An empty input is a valid message, and every field reads as its default.
    ASSERT_TRUE(assign.ParseFromString(""));
    ASSERT_TRUE(type.ParseFromString(""));
    ASSERT_TRUE(addresses.ParseFromString(""));
    EXPECT_FALSE(assign.success());
    EXPECT_EQ(type.type(), 0);
    EXPECT_EQ(addresses.addresses_size(), 0);
}

TEST(Schema, RepeatedEntriesKeepTheirOrder)
{
    Rpc::AddressesResponse out;
    for (const char *address : {"10.0.0.9", "10.0.0.1", "COM3"})
        out.add_addresses()->set_address(address);
    Rpc::AddressesResponse in;
    ASSERT_TRUE(in.ParseFromString(encode(out)));
    ASSERT_EQ(in.addresses_size(), 3);
    EXPECT_EQ(in.addresses(0).address(), "10.0.0.9");
    EXPECT_EQ(in.addresses(1).address(), "10.0.0.1");
    EXPECT_EQ(in.addresses(2).address(), "COM3");
}

TEST(Schema, StringFieldsRejectInvalidUtf8)
{
    Rpc::AssignIpRequest m;
    // Field 1 (mac, a string) holding the single byte ff.
    EXPECT_FALSE(m.ParseFromString(std::string("\x0a\x01\xff", 3)));
    // The same byte in a bytes field parses.
    Rpc::CommandRequest c;
    EXPECT_TRUE(c.ParseFromString(std::string("\x0a\x01\xff", 3)));
    // The value comes back unchanged as the single raw byte.
    EXPECT_EQ(c.command(), std::string("\xff", 1));
}

TEST(Schema, ServiceHasTwentyMethodsOnTheirPaths)
{
    // Any message of the file leads to its file descriptor; AddressInfo only serves as that entry
    // point.
    const auto *file = Rpc::AddressInfo::descriptor()->file();
    EXPECT_EQ(file->name(), "corvane.proto");
    // This counts the file's top-level messages, so adding or removing one fails here.
    EXPECT_EQ(file->message_type_count(), 35);
    ASSERT_EQ(file->service_count(), 1);
    const auto *service = file->service(0);
    EXPECT_EQ(service->full_name(), "Rpc.Corvane");
    // ASSERT stops the test here, so the loop below never indexes past the 20 entries of methods.
    ASSERT_EQ(service->method_count(), 20);

    // Every method in order: its name (and so its path /Rpc.Corvane/<name>), request and response types, and
    // which sides stream. A renamed method or a changed type breaks a client.
    struct Method
    {
        const char *name;
        const char *request;
        const char *response;
        bool clientStreams;
        bool serverStreams;
    };
    const Method methods[] = {
        {"Addresses", "google.protobuf.Empty", "Rpc.AddressesResponse", false, false},
        {"IpRequests", "google.protobuf.Empty", "Rpc.IpRequestsResponse", false, false},
        {"AssignIp", "Rpc.AssignIpRequest", "Rpc.AssignIpResponse", false, false},
        {"ListServers", "google.protobuf.Empty", "Rpc.ListServersResponse", false, false},
        {"SetPublished", "Rpc.SetPublishedRequest", "google.protobuf.Empty", false, false},
        {"Published", "google.protobuf.Empty", "Rpc.PublishedResponse", false, false},
        {"Name", "google.protobuf.Empty", "Rpc.NameResponse", false, false},
        {"Version", "google.protobuf.Empty", "Rpc.VersionResponse", false, false},
        {"Type", "google.protobuf.Empty", "Rpc.TypeResponse", false, false},
        {"Connected", "google.protobuf.Empty", "Rpc.ConnectedResponse", false, false},
        {"SetBaud", "Rpc.SetBaudRequest", "Rpc.SetBaudResponse", false, false},
        {"SetTimeout", "Rpc.SetTimeoutRequest", "Rpc.SetTimeoutResponse", false, false},
        {"Error", "google.protobuf.Empty", "Rpc.ErrorResponse", false, false},
        {"Commands", "Rpc.CommandRequest", "Rpc.CommandResponse", true, true},
        {"Progress", "google.protobuf.Empty", "Rpc.ProgressResponse", false, true},
        {"SetProgram", "Rpc.SetProgramRequest", "Rpc.SetProgramResponse", false, false},
        {"SetArray", "Rpc.SetArrayRequest", "Rpc.SetArrayResponse", false, false},
        {"FirmwareDownload", "Rpc.FirmwareDownloadRequest", "Rpc.FirmwareDownloadResponse", false, false},
        {"IsSubscribed", "Rpc.IsSubscribedRequest", "Rpc.IsSubscribedResponse", false, false},
        {"UnsolicitedData", "Rpc.UnsolicitedDataRequest", "Rpc.UnsolicitedDataResponse", false, true},
    };
    for (int i = 0; i < service->method_count(); ++i) {
        const auto *method = service->method(i);
        // Entries are matched by position, so reordering the service's methods fails even when
        // every name is kept.
        const Method &expected = methods[i];
        // The failure is tagged with the index, because the name itself may be what differs.
        EXPECT_EQ(method->name(), expected.name) << i;
        EXPECT_EQ(method->input_type()->full_name(), expected.request) << expected.name;
        EXPECT_EQ(method->output_type()->full_name(), expected.response) << expected.name;
        EXPECT_EQ(method->client_streaming(), expected.clientStreams) << expected.name;
        EXPECT_EQ(method->server_streaming(), expected.serverStreams) << expected.name;
    }
}

} // namespace
