/*
 * Pins down what error_text returns for known and unknown codes. Known codes are compared with
 * literal texts, first by number and then through the RC_ constants, whose numeric values are
 * fixed here as well. A scan over a range of codes then counts the rows of the table, so a row
 * added or lost shows up even if no other test names it. The last test covers the fallback text
 * "Error N" and the buffer it is kept in, which the next unknown code overwrites.
 */
#include "xml/error_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One expected pair; the name in the failure message comes from code, since the texts alone would
// not show which row broke.
struct KnownCode {
    int code;
    const char* text;
};

TEST(ErrorText, RowsGiveTheirFixedTexts) {
    const KnownCode rows[] = {
        {0, "Success"},
        {-100, "select() failed"},
        {-112, "unexpected XML tag or syntax"},
        {-134, "hex format key data bad"},
        {-136, "no database rows found in lookup/enumerate"},
        {-139, "gets()/fgets() failedj"},
        {-140, "scanf()/fscanf() failed"},
        {-149, "process didn't exit"},
        {-209, "Couldn't start master page download"},
        {-225, "file name is empty or has '..'"},
        {-232, "job was aborted on client exit"},
        {-235, "a /proc entry was not parsed correctly"},
        {404, "HTTP file not found"},
        {407, "HTTP proxy authentication failure"},
        {416, "HTTP range request error"},
        {504, "HTTP gateway timeout"},
    };
    for (const KnownCode& row : rows) {
        EXPECT_STREQ(error_text(row.code), row.text) << "code " << row.code;
    }
}

TEST(ErrorText, NamedCodesHaveTheirValuesAndTexts) {
    const KnownCode named[] = {
        {RC_MALLOC_FAILED, "malloc() failed"},
        {RC_WRITE_FAILED, "write() failed"},
        {RC_FWRITE_FAILED, "fwrite() failed"},
        {RC_FOPEN_FAILED, "fopen() failed"},
        {RC_RENAME_FAILED, "rename() failed"},
        {RC_UNLINK_FAILED, "unlink() failed"},
        {RC_OPENDIR_FAILED, "opendir() failed"},
        {RC_BAD_XML, "unexpected XML tag or syntax"},
        {RC_NULL_POINTER, "unexpected null pointer"},
        {RC_BUFFER_OVERFLOW, "buffer overflow"},
        {RC_OPEN_FAILED, "open() failed"},
        {RC_BAD_FILE_FORMAT, "bad file format"},
        {RC_GETRUSAGE_FAILED, "getrusage() failed"},
        {RC_READDIR_FAILED, "readdir() failed"},
        {RC_SHMGET_FAILED, "shmget() failed"},
        {RC_SHMCTL_FAILED, "shmctl() failed"},
        {RC_SHMAT_FAILED, "shmat() failed"},
        {RC_FORK_FAILED, "fork() failed"},
        {RC_EXEC_FAILED, "exec() failed"},
        {RC_NOT_EXITED, "process didn't exit"},
        {RC_SOCKET_FAILED, "socket() failed"},
        {RC_FCNTL_FAILED, "fcntl() failed"},
        {RC_NOT_FOUND, "not found"},
        {RC_INVALID_PARAM, "invalid parameter"},
        {RC_SIGNAL_OP, "signal op"},
        {RC_BIND_FAILED, "bind() failed"},
        {RC_TIMEOUT, "timeout"},
        {RC_NO_OPTION, "no option"},
        {RC_MKDIR_FAILED, "mkdir() failed"},
        {RC_FFLUSH_FAILED, "fflush() failed"},
        {RC_FSYNC_FAILED, "fsync() failed"},
        {RC_CHOWN_FAILED, "chown() failed"},
    };
    // Paired with named by position, so both lists must keep the same order: index 7 is RC_BAD_XML
    // and -112. Writing the numbers out again makes a renumbered constant fail here.
    const int values[] = {-101, -103, -105, -108, -109, -110, -111, -112, -116, -118, -121,
                          -126, -132, -143, -144, -145, -146, -147, -148, -149, -153, -154,
                          -161, -178, -179, -180, -182, -191, -192, -216, -217, -223};
    // An ASSERT, because the loop uses one index for both arrays and would read past the end of
    // the shorter one.
    ASSERT_EQ(sizeof named / sizeof named[0], sizeof values / sizeof values[0]);
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        EXPECT_EQ(named[i].code, values[i]);
        EXPECT_STREQ(error_text(named[i].code), named[i].text) << "code " << named[i].code;
    }
}

TEST(ErrorText, TableHasExactlyTheListedRows) {
    // Numbers between known codes that have no row and so must give the fallback text.
    const int gaps[] = {-135, -141, -142, -164, -177, -188, -207, -214,
                        -215, -219, -220, -221, -228, -233, -234};
    for (int code : gaps) {
        EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code));
    }
    // Every code with a row lies in -235..0 or among the HTTP statuses.
    int rows = 0;
    // Starts and ends well outside the known codes, to catch stray rows on either side. A code
    // counts as a row when its text differs from the fallback, so -135 adds nothing and -134 adds
    // one.
    for (int code = -1100; code <= 1100; code++) {
        std::string text = error_text(code);
        if (text != "Error " + std::to_string(code)) rows++;
    }
    // Must change together with the table whenever a row is added or removed.
    EXPECT_EQ(rows, 130);
}

TEST(ErrorText, UnknownCodesShareOneBuffer) {
    const char* first = error_text(-135);
    EXPECT_STREQ(first, "Error -135");
    const char* second = error_text(2147483647);
    // Compares addresses, not texts: after the second call, first also reads "Error 2147483647".
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "Error 2147483647");
    // Written as a subtraction because 2147483648 does not fit an int. This is the longest
    // fallback text, 17 characters and the terminator.
    EXPECT_STREQ(error_text(-2147483647 - 1), "Error -2147483648");
    // A known code does not disturb it.
    const char* known = error_text(-101);
    EXPECT_NE(known, second);
    EXPECT_STREQ(second, "Error -2147483648");
}

}  // namespace
