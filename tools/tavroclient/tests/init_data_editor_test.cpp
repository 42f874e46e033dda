/*
 * Checks the editing of the init document at three levels. A table of cases runs apply_init_edit
 * on one document each and compares the whole result, so an unwanted change anywhere fails the
 * case. A separate test passes a list to apply_init_edits to fix how edits to the same name
 * combine. The last test writes real files in a temporary directory through
 * replace_file_atomically.
 */
#include "init_data_editor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// One row of the table: the document before, the edit's three fields, and the exact document
// after. The label doubles as the test's name.
struct EditCase {
    const char* label;
    const char* doc;
    InitDataEdit::Kind kind;
    const char* name;
    const char* text;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// EditCase. It makes a failure show the label instead of the struct's raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.label;
}

class ApplyEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ApplyEdit, ProducesExpectedDocument) {
    const EditCase& c = GetParam();
    std::string doc = c.doc;
    InitDataEdit edit;
    edit.kind = c.kind;
    edit.name = c.name;
    edit.text = c.text;
    apply_init_edit(&doc, edit);
    EXPECT_EQ(doc, c.expected);
}

// The name slot occurs three times: in a comment (9), directly under the root (3) and inside a
// nested element (7). Only the 3 may be changed.
const char kDoc[] =
    "<?xml version=\"1.0\"?>\n<!-- <slot>9</slot> -->\n<app_init_data>\n<slot>3</slot>\n"
    "<global_preferences>\n<slot>7</slot>\n</global_preferences>\n</app_init_data>\n";

// The cases fix these rules: only a direct child of the root matches; a missing element goes on
// its own line before the root's end tag, or at the end of the text if there is no such tag;
// markup in comments and CDATA is ignored; removing an element takes its line with it. Labels
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyEdit,
    ::testing::Values(
        EditCase{"replace_top_level_not_comment_or_nested", kDoc, InitDataEdit::set_value, "slot",
                 "5",
                 "<?xml version=\"1.0\"?>\n<!-- <slot>9</slot> -->\n<app_init_data>\n"
                 "<slot>5</slot>\n<global_preferences>\n<slot>7</slot>\n"
                 "</global_preferences>\n</app_init_data>\n"},
        EditCase{"insert_missing_before_root_end",
                 "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n", InitDataEdit::set_value,
                 "shm_key", "-1",
                 "<app_init_data>\n<slot>3</slot>\n<shm_key>-1</shm_key>\n</app_init_data>\n"},
        EditCase{"insert_on_own_line_into_one_line_root", "<app_init_data></app_init_data>",
                 InitDataEdit::set_value, "slot", "1",
                 "<app_init_data>\n<slot>1</slot>\n</app_init_data>"},
        EditCase{"nested_only_is_inserted_at_top", "<a>\n<b>\n<slot>7</slot>\n</b>\n</a>\n",
                 InitDataEdit::set_value, "slot", "1",
                 "<a>\n<b>\n<slot>7</slot>\n</b>\n<slot>1</slot>\n</a>\n"},
        EditCase{"self_closing_replaced", "<a>\n<vbox_window/>\n</a>\n", InitDataEdit::set_value,
                 "vbox_window", "0", "<a>\n<vbox_window>0</vbox_window>\n</a>\n"},
        EditCase{"remove_takes_its_line", "<a>\n<x>1</x>\n<shm_key>5</shm_key>\n</a>\n",
                 InitDataEdit::remove, "shm_key", "", "<a>\n<x>1</x>\n</a>\n"},
        EditCase{"remove_absent_changes_nothing", "<a>\n<x>1</x>\n</a>\n", InitDataEdit::remove,
                 "shm_key", "", "<a>\n<x>1</x>\n</a>\n"},
        EditCase{"block_replaces_whole_element_with_children",
                 "<a>\n<g>\n<c>1</c>\n<c>2</c>\n</g>\n<z/>\n</a>\n", InitDataEdit::set_block, "g",
                 "<g>\n<c>9</c>\n</g>\n", "<a>\n<g>\n<c>9</c>\n</g>\n<z/>\n</a>\n"},
        EditCase{"prefix_name_is_not_a_match", "<a>\n<slots>2</slots>\n</a>\n",
                 InitDataEdit::set_value, "slot", "1",
                 "<a>\n<slots>2</slots>\n<slot>1</slot>\n</a>\n"},
        EditCase{"no_root_end_appends", "<a>\n<x>1</x>\n", InitDataEdit::set_value, "slot", "1",
                 "<a>\n<x>1</x>\n<slot>1</slot>\n"},
        EditCase{"cdata_with_markup_is_skipped",
                 "<a>\n<t><![CDATA[</a><slot>9</slot>]]></t>\n<slot>3</slot>\n</a>\n",
                 InitDataEdit::set_value, "slot", "4",
                 "<a>\n<t><![CDATA[</a><slot>9</slot>]]></t>\n<slot>4</slot>\n</a>\n"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.label); });

TEST(ApplyEdits, LaterEditsWinAndOrderIsKept) {
    // kind is not set here, so the expected result also depends on a new InitDataEdit defaulting
    // to set_value.
    std::vector<InitDataEdit> edits(3);
    edits[0].name = "shm_key";
    edits[0].text = "1";
    edits[1].name = "client_pid";
    edits[1].text = "2";
    edits[2].name = "shm_key";
    edits[2].text = "3";
    // The first edit inserts shm_key 1, the second inserts client_pid after it, and the third
    // finds shm_key present and replaces its value in place. So the value is the last one given,
    // while the position is that of the first.
    EXPECT_EQ(apply_init_edits("<r>\n</r>\n", edits),
              "<r>\n<shm_key>3</shm_key>\n<client_pid>2</client_pid>\n</r>\n");
}

TEST(ReplaceFileAtomically, WritesContentAndLeavesNoTemporary) {
    std::string pattern = ::testing::TempDir() + "tavroclient_editor_XXXXXX";
    // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer ending in NUL.
    // dir points into this buffer, which must not be resized afterwards.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* dir = buffer.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/init_data.xml";
    ASSERT_EQ(replace_file_atomically(path, "old"), 0);
    // The second call covers the case where the target already exists.
    ASSERT_EQ(replace_file_atomically(path, "new content\n"), 0);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "new content\n");
    // The temporary would sit beside the target with .tmp added; after success it must be gone.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    // With the parent directory missing no file can be created, and the call must report -1.
    EXPECT_EQ(replace_file_atomically(std::string(dir) + "/missing/x", "y"), -1);
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
