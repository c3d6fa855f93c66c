// The tolerant XML reader and the registry/INI section reader.

#include <gtest/gtest.h>

#include "import_test_support.hpp"
#include "inventory/import/sessions.hpp"
#include "inventory/import/xml.hpp"

namespace klv::commands::servers::inventory_import {
namespace {

using namespace std::string_literals;

TEST(ImportXml, DocumentIsTheFirstCompleteTopLevelElement) {
    auto doc = xml_document(
        "<?xml version=\"1.0\"?>\n<!-- note --><!DOCTYPE x [<!ENTITY e SYSTEM "
        "\"file:///etc/passwd\">]>"
        "<Connections Name='a &amp; b'/><Second/>");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->name, "Connections");
    EXPECT_TRUE(doc->self_closing);
    EXPECT_EQ(doc->attribute("Name"), "a & b");
    EXPECT_EQ(doc->attribute("Missing"), "");
}

TEST(ImportXml, TextChildrenAndEndTagsThatCarryAnyName) {
    auto doc = xml_document(
        "<r> first <c/> second <d>x</wrong><e><![CDATA[cdata]]></e><p:f>f</p:f></r> trailing <x");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->text, " first ");
    ASSERT_EQ(doc->children.size(), 4u);
    EXPECT_EQ(doc->text_at({"d"}), "x");
    EXPECT_EQ(doc->text_at({"e"}), "");
    EXPECT_EQ(doc->text_at({"f"}), "f");  // found by its local name
    EXPECT_EQ(doc->text_at({"d", "missing"}), "");
    EXPECT_EQ(doc->children[0].text, "");
}

TEST(ImportXml, AttributesKeepTheirFullNamesAndRawValues) {
    XmlTags tags("<a  x:y = \"1 > 2\" b='say \"hi\"' b='second' c=\"&#0;z\"/>");
    auto tag = tags.next();
    ASSERT_TRUE(tag.has_value() && tag->has_value());
    const XmlStart& s = (*tag)->start;
    EXPECT_TRUE(s.self_closing);
    ASSERT_EQ(s.attributes.size(), 4u);
    EXPECT_EQ(s.attributes[0].second, "1 > 2");
    EXPECT_EQ(s.attribute("x:y"), "1 > 2");
    EXPECT_EQ(s.attribute("y"), "");
    EXPECT_EQ(s.attribute("b"), "say \"hi\"");
    EXPECT_EQ(s.attribute("c"), "\0z"s);  // the NUL is part of the value
    auto end = tags.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(ImportXml, MalformedTagsAndLimits) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string malformed = "the XML file is malformed";
    std::string deep;
    std::string undeep;
    for (int i = 0; i < 256; ++i) {
        deep += "<n>";
        undeep += "</n>";
    }
    std::string many = "<r>";
    for (int i = 0; i < 399999; ++i)
        many += "<a/>";
    const std::vector<Case> cases = {
        {"<a b=c/>", malformed},
        {"<a b/>", malformed},
        {"<a \"b\"='1'/>", malformed},
        {"<a b='1/>", malformed},
        {"<a b='1'", malformed},
        {"<a", malformed},
        {"< a/>", malformed},
        {"<a b=/>", malformed},
        {"<!-- unclosed", malformed},
        {"<![CDATA[ unclosed", malformed},
        {"</a", malformed},
        {"</a>", malformed},
        {"<a><b></a>", malformed},
        {"no tags at all", malformed},
        {deep + "<n/>" + undeep, ""},
        {deep + "<n>", "the XML file nests elements more than 256 deep"},
        {many + "</r>", ""},
        {many + "<a/></r>", "the XML file has more than 400000 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto doc = xml_document(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(doc.has_value()) << doc.error();
        } else {
            ASSERT_FALSE(doc.has_value());
            EXPECT_EQ(doc.error(), c.message);
        }
    }
}

TEST(ImportXml, Unescaping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"&#65;&#x41;&#+65;&#x+41;", "AAAA"},
        {"&#X41;", "&#X41;"},
        {"&nbsp;", "&nbsp;"},
        {"&amp", "&amp"},
        {"&amp;lt;", "&lt;"},
        {"a&#0;b", "a\0b"s},
        {"&#xD800;&#x110000;&#4294967296;", "&#xD800;&#x110000;&#4294967296;"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#00000065;", "&#00000065;"},  // the name is longer than 8 characters
        {"&#0000065;", "A"},
        {"&;&#;&#x;", "&;&#;&#x;"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(xml_unescape(in), out) << in;
}

TEST(ImportSessions, RegistryAndIniSections) {
    const auto s = sessions(
        "Windows Registry Editor Version 5.00\r\n"
        "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions]\r\n"
        "\"HostName\"=\"nowhere\"\r\n"
        "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\My%20Host]\r\n"
        "\"Path\"=\"C:\\\\Keys\\\\\\\"a\\\"\"\r\n"
        "\"Port\"=dword:00000016\r\n"
        "\"Big\"=dword:ffffffff\r\n"
        "\"Huge\"=dword:100000000\r\n"
        "\"Bytes\"=hex:01,02\r\n"
        "\"Lone\"=\"ends in \\\"\r\n"
        "\"Key=with\"=\"v\"\r\n"
        "\"NoEquals\"\r\n"
        "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\My%20Host\\Below]\r\n"
        "\"Lost\"=\"x\"\r\n"
        "[Sessions\\ini%2Fsite]\n"
        "  HostName = h.example.com  \n"
        "; a comment\n"
        "HostName=h2\n"
        "[sessions\\My%20Host]\n"
        "A=1\n");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "My Host");
    EXPECT_EQ(s[0].values,
              (std::map<std::string, std::string, std::less<>>{{"Path", "C:\\Keys\\\"a\""},
                                                               {"Port", "22"},
                                                               {"Big", "4294967295"},
                                                               {"Key=with", "v"}}));
    EXPECT_EQ(s[1].name, "ini/site");
    EXPECT_EQ(*s[1].find("HostName"), "h2");
    EXPECT_EQ(s[2].name, "My Host");
    EXPECT_EQ(*s[2].find("A"), "1");
}

TEST(ImportSessions, PercentDecoding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%EF%BB%BFa%20b%2", "a b%2"},
        {"%+F%zz%4", "\x0F%zz%4"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"bad%FFbyte",
         "bad\xEF\xBF\xBD"
         "byte"},
        {"%25%32%30", "%20"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace klv::commands::servers::inventory_import
