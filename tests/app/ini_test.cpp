/*
 * Checks the INI rules mostly by their effect: a text goes through parse_ini, which gives a
 * document or an error, and derive_settings turns the document into settings. Values that are
 * missing or cannot be resolved fall back to defaults one by one, while a malformed file yields no
 * document at all. Further tests cover the written form, the check of values before they are
 * stored and the masking of keys.
 */
#include "app/ini.h"

#include <gtest/gtest.h>

#include "app/config.h"

namespace tavrin {
namespace {

// One file and the settings expected from it. Note that text_base_url comes last in a row, after
// the image fields.
struct SettingsCase {
    const char* name;
    const char* file;  // nullptr: no configuration file at all
    std::string text_key, text_model, vision_base_url, vision_key, vision_model, image_key, image_model, text_base_url;
};

// Expected values that are not named keep their defaults.
const std::string TEXT_URL(DEFAULT_TEXT_BASE_URL);
const std::string TEXT_MODEL(DEFAULT_TEXT_MODEL);
const std::string VISION_MODEL(DEFAULT_VISION_MODEL);
const std::string IMAGE_MODEL(DEFAULT_IMAGE_MODEL);

class SettingsDerivation : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsDerivation, DerivesEverySetting) {
    const auto& c = GetParam();
    // Stays empty when the row has no file, which is how derive_settings is told that there is no
    // configuration.
    std::optional<IniDocument> document;
    if (c.file) {
        auto parsed = parse_ini(c.file, "config.ini");
        // Stops at a parse error; otherwise a row that expects mostly defaults could pass with a
        // file that was never understood.
        ASSERT_TRUE(parsed.document) << parsed.error;
        document = std::move(parsed.document);
    }
    const auto settings = derive_settings(document);
    EXPECT_EQ(settings.text.api_key, c.text_key);
    EXPECT_EQ(settings.text.model, c.text_model);
    EXPECT_EQ(settings.text.base_url, c.text_base_url);
    EXPECT_EQ(settings.vision.base_url, c.vision_base_url);
    EXPECT_EQ(settings.vision.api_key, c.vision_key);
    EXPECT_EQ(settings.vision.model, c.vision_model);
    EXPECT_EQ(settings.image.api_key, c.image_key);
    EXPECT_EQ(settings.image.model, c.image_model);
    // The general address and key are the text model's, in every row.
    EXPECT_EQ(settings.base_url, settings.text.base_url);
    EXPECT_EQ(settings.api_key, settings.text.api_key);
    // No row has a [VIDEO] section, so the other sections must not affect the video address.
    EXPECT_EQ(settings.video.base_url, std::string(DEFAULT_MEDIA_BASE_URL));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsDerivation,
    ::testing::Values(
        SettingsCase{"no_file", nullptr, "", TEXT_MODEL, TEXT_URL, "", VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"text_key_serves_vision", "[TEXT]\napi_key = sk-1\n", "sk-1", TEXT_MODEL, TEXT_URL, "sk-1",
                     VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"text_url_serves_vision", "[TEXT]\nbase_url = http://t/v1\n", "", TEXT_MODEL, "http://t/v1", "",
                     VISION_MODEL, "", IMAGE_MODEL, "http://t/v1"},
        SettingsCase{"empty_vision_key_stays_empty", "[TEXT]\napi_key = sk-1\n[VISION]\napi_key =\n", "sk-1",
                     TEXT_MODEL, TEXT_URL, "", VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"keys_are_case_insensitive", "[TEXT]\nAPI_KEY = sk-2\nModel = m\n", "sk-2", "m", TEXT_URL, "sk-2",
                     VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"section_names_are_case_sensitive", "[text]\napi_key = sk-3\n", "", TEXT_MODEL, TEXT_URL, "",
                     VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"colon_and_spaces", "[TEXT]\n  model :   m2  \n", "", "m2", TEXT_URL, "", VISION_MODEL, "",
                     IMAGE_MODEL, TEXT_URL},
        SettingsCase{"comments_and_inline_semicolon", "# c\n[TEXT]\n; c\napi_key = a ; b\n", "a ; b", TEXT_MODEL,
                     TEXT_URL, "a ; b", VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"continuation_line", "[TEXT]\nmodel = a\n  b\n\n", "", "a\nb", TEXT_URL, "", VISION_MODEL, "",
                     IMAGE_MODEL, TEXT_URL},
        SettingsCase{"default_section_lends_to_present_sections", "[DEFAULT]\nmodel = shared\n[TEXT]\n[IMAGE]\n", "",
                     "shared", TEXT_URL, "", VISION_MODEL, "", "shared", TEXT_URL},
        SettingsCase{"double_percent_reads_as_one", "[TEXT]\napi_key = a%%b\n", "a%b", TEXT_MODEL, TEXT_URL, "a%b",
                     VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"reference_is_interpolated", "[TEXT]\nhost = h\nbase_url = http://%(HOST)s/v1\n", "", TEXT_MODEL,
                     "http://h/v1", "", VISION_MODEL, "", IMAGE_MODEL, "http://h/v1"},
        SettingsCase{"reference_from_default", "[DEFAULT]\nk = sk-9\n[TEXT]\napi_key = %(k)s\n", "sk-9", TEXT_MODEL,
                     TEXT_URL, "sk-9", VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"trailing_single_percent_falls_back", "[TEXT]\napi_key = abc%\nmodel = m%\n", "", TEXT_MODEL,
                     TEXT_URL, "", VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"missing_reference_falls_back", "[TEXT]\nmodel = %(nothing)s\n", "", TEXT_MODEL, TEXT_URL, "",
                     VISION_MODEL, "", IMAGE_MODEL, TEXT_URL},
        SettingsCase{"reference_cycle_falls_back", "[TEXT]\na = %(b)s\nb = %(a)s\nmodel = %(a)s\n", "", TEXT_MODEL,
                     TEXT_URL, "", VISION_MODEL, "", IMAGE_MODEL, TEXT_URL}),
    [](const auto& info) { return std::string(info.param.name); });

// The upload limits of [CLASSROOM]: whole numbers within their range, anything else keeps the
// default.
TEST(ClassroomSettings, UploadLimitsComeFromTheirSection) {
    // A [CLASSROOM] text with the two limits in megabytes, for one file and for a whole task.
    struct Case {
        const char* file;
        unsigned file_mb;
        unsigned task_mb;
    };
    // The upper bounds are included: 1024 and 102400 are accepted, while 1025 and 102401 bring
    // back 50 and 200. Zero and negative numbers are out of range, and "8 MB" is not read as 8,
    // because the whole value must be a number.
    const Case cases[] = {
        {"[TEXT]\n", 50, 200},
        {"[CLASSROOM]\nmax_upload_mb = 8\nmax_task_upload_mb = 30\n", 8, 30},
        {"[CLASSROOM]\nmax_upload_mb = 1024\nmax_task_upload_mb = 102400\n", 1024, 102400},
        {"[CLASSROOM]\nmax_upload_mb = 1025\nmax_task_upload_mb = 102401\n", 50, 200},
        {"[CLASSROOM]\nmax_upload_mb = 0\nmax_task_upload_mb = -5\n", 50, 200},
        {"[CLASSROOM]\nmax_upload_mb = 8 MB\nmax_task_upload_mb = lots\n", 50, 200},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ini(c.file, "config.ini");
        ASSERT_TRUE(parsed.document) << parsed.error;
        const auto settings = derive_settings(parsed.document);
        // The two limits are checked separately, and the file text is printed to show which row
        // failed.
        EXPECT_EQ(settings.max_upload_mb, c.file_mb) << c.file;
        EXPECT_EQ(settings.max_task_upload_mb, c.task_mb) << c.file;
    }
}

// A text that must be refused, with a fragment its error message must contain.
struct InvalidCase {
    const char* name;
    const char* file;
    const char* error_part;
};

class InvalidFiles : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidFiles, DoNotParse) {
    // The text is passed in directly; the test creates no file at the path given with it.
    const auto parsed = parse_ini(GetParam().file, "/x/config.ini");
    EXPECT_FALSE(parsed.document);
    EXPECT_NE(parsed.error.find(GetParam().error_part), std::string::npos) << parsed.error;
}

// Keys are compared in lower case, so model and MODEL collide within a section. A byte order mark
// is not skipped: the first line is then no section header, and the error is the same as for a key
// before any section.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidFiles,
    ::testing::Values(InvalidCase{"repeated_section", "[TEXT]\na = 1\n[TEXT]\nb = 2\n", "section 'TEXT' already exists"},
                      InvalidCase{"repeated_key", "[TEXT]\nmodel = 1\nMODEL = 2\n", "option 'model' in section 'TEXT'"},
                      InvalidCase{"byte_order_mark", "\xEF\xBB\xBF[TEXT]\nmodel = 1\n", "no section headers"},
                      InvalidCase{"key_before_any_section", "model = 1\n[TEXT]\n", "no section headers"},
                      InvalidCase{"line_without_delimiter", "[TEXT]\njust words\n", "parsing errors"},
                      InvalidCase{"empty_key", "[TEXT]\n= value\n", "parsing errors"},
                      InvalidCase{"not_utf8", "[TEXT]\nmodel = \xFF\xFE\n", "utf-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the refused files, this one is valid; it just has no sections. load_config reports such a
// file as empty.
TEST(IniDocument, CommentsOnlyParseWithoutSections) {
    const auto parsed = parse_ini("# nothing here\n; nor here\n\n", "c.ini");
    ASSERT_TRUE(parsed.document);
    EXPECT_TRUE(parsed.document->sections().empty());
}

// [DEFAULT] only lends values to other sections, so a file with nothing else also has an empty
// section list.
TEST(IniDocument, DefaultSectionIsNotASection) {
    const auto parsed = parse_ini("[DEFAULT]\na = 1\n", "c.ini");
    ASSERT_TRUE(parsed.document);
    EXPECT_TRUE(parsed.document->sections().empty());
}

TEST(IniDocument, WrittenFormKeepsOrderAndRawValues) {
    // The comment, the capital letter and the doubled percent sign each test one thing that
    // writing could keep or lose.
    auto parsed = parse_ini("# comment\n[IMAGE]\nModel = m\n[TEXT]\napi_key = a%%b\n", "c.ini");
    ASSERT_TRUE(parsed.document);
    // add_section returns the new section, so its first value can be set in the same statement;
    // the section goes to the end.
    parsed.document->add_section("VISION").set("base_url", "u");
    // find_section gives a pointer, used here without a check because the text above contains
    // [IMAGE]. The new key goes after those already there.
    parsed.document->find_section("IMAGE")->set("api_key", "k");
    // Comments are lost and keys are in lower case, but values are written raw: "a%%b" keeps both
    // signs, so that reading the file again gives "a%b". A blank line follows each section, the
    // last one included.
    EXPECT_EQ(parsed.document->write(),
              "[IMAGE]\nmodel = m\napi_key = k\n\n[TEXT]\napi_key = a%%b\n\n[VISION]\nbase_url = u\n\n");
}

// The check returns something only when it objects, so a false result means the value may be
// stored.
TEST(IniValueCheck, RefusesLonePercentSigns) {
    EXPECT_FALSE(check_ini_value("plain"));
    // A doubled sign and a complete reference are both accepted. Whether a key named x exists is
    // not asked here.
    EXPECT_FALSE(check_ini_value("a%%b%(x)s"));
    EXPECT_TRUE(check_ini_value("50%"));
    // A reference that is never closed is refused just like a lone sign.
    EXPECT_TRUE(check_ini_value("%(unclosed"));
}

TEST(ApiKeyMask, ShowsOnlyTheLastFourCharacters) {
    EXPECT_EQ(mask_api_key(""), "");
    // With four characters or fewer, the last four would be the whole key, so nothing of it is
    // shown.
    EXPECT_EQ(mask_api_key("abcd"), "****");
    // The number of stars is fixed, so the mask does not tell how long the key is.
    EXPECT_EQ(mask_api_key("sk-123456789"), "****6789");
    // Characters are counted, not bytes: the last four of seven are shown, and none is cut in the
    // middle of its UTF-8 bytes.
    EXPECT_EQ(mask_api_key("密钥一二三四五"), "****二三四五");
}

}  // namespace
}  // namespace tavrin
