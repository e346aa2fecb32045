/*
 * Checks how a file is created, claimed, read, moved and removed so that two runs never work on
 * the same one. Two ClaimedFile objects in one test stand for two runs: while one holds the claim
 * the other gets Busy, and once the file has been removed or moved away it gets Gone. A claim
 * begins with Claim or a successful CreateDurably and can be given up with Release. The remaining
 * tests cover the folder functions, the size limit on reading and the names of temporary files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "DurableFile/ClaimedFile.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::ReadFile;
using StickwellTest::TempFolder;
using StickwellTest::WriteFile;

namespace
{

// Sorted, so that comparisons don't depend on the order in which ListFolder reports entries. Every
// entry is included, so a leftover temporary file would make a comparison fail.
std::vector<std::wstring> Names (const std::wstring& folder)
{
    std::vector<FolderEntry> entries;
    EXPECT_TRUE (ListFolder (folder, &entries));
    std::vector<std::wstring> names;
    for (const FolderEntry& entry : entries)
        names.push_back (entry.name);
    std::sort (names.begin (), names.end ());
    return names;
}

}

TEST (ClaimedFile, CreatedFileHasItsContentUnderItsNameOnlyAndStaysClaimed)
{
    TempFolder folder;
    ClaimedFile made;
    ASSERT_TRUE (made.CreateDurably (folder.WPath (), L"entry.txt", "line 1\nline 2\n"));
    EXPECT_EQ (Names (folder.WPath ()), std::vector<std::wstring> {L"entry.txt"});
    EXPECT_EQ (made.GetPath (), (folder.Path () / "entry.txt").wstring ());

    // Another claim of the same file, as a second run would try it.
    ClaimedFile other;
    // Busy although Claim was never called on the first object: CreateDurably leaves the new file
    // claimed by its maker.
    EXPECT_EQ (other.Claim (made.GetPath ()), ClaimOutcome::Busy);
    made.Release ();
    EXPECT_EQ (other.Claim (made.GetPath ()), ClaimOutcome::Claimed);
    std::string content;
    // Starts as true so that Read has to set it to false itself.
    bool tooLarge = true;
    ASSERT_TRUE (other.Read (1024, &content, &tooLarge));
    EXPECT_EQ (content, "line 1\nline 2\n");
    EXPECT_FALSE (tooLarge);

    // A name that is taken is never replaced.
    ClaimedFile second;
    // Creation fails on the existing name, and the listing below shows that the refused attempt
    // left no second file behind.
    EXPECT_FALSE (second.CreateDurably (folder.WPath (), L"entry.txt", "other"));
    other.Release ();
    EXPECT_EQ (ReadFile (folder.Path () / "entry.txt"), "line 1\nline 2\n");
    EXPECT_EQ (Names (folder.WPath ()), std::vector<std::wstring> {L"entry.txt"});
}

TEST (ClaimedFile, RemovedOrMovedFileIsGoneForARunThatWaitedForIt)
{
    TempFolder folder;
    WriteFile (folder.Path () / "a.txt", "a");
    const std::wstring path = (folder.Path () / "a.txt").wstring ();
    ClaimedFile first;
    ASSERT_EQ (first.Claim (path), ClaimOutcome::Claimed);
    ClaimedFile second;
    EXPECT_EQ (second.Claim (path), ClaimOutcome::Busy);
    ASSERT_TRUE (first.Remove ());
    // Gone, not Busy: the waiting run learns that there is nothing left to do and need not try
    // again.
    EXPECT_EQ (second.Claim (path), ClaimOutcome::Gone);
    EXPECT_TRUE (Names (folder.WPath ()).empty ());

    WriteFile (folder.Path () / "b.txt", "b");
    std::filesystem::create_directory (folder.Path () / "moved");
    const std::wstring moved = (folder.Path () / "moved" / "b.txt").wstring ();
    // The same object takes its next file straight after Remove, with no Release in between.
    ASSERT_EQ (first.Claim ((folder.Path () / "b.txt").wstring ()), ClaimOutcome::Claimed);
    // The claim follows the file: GetPath gives the new place, the old name is Gone and the new
    // one is Busy until Release.
    ASSERT_TRUE (first.MoveTo (moved));
    EXPECT_EQ (first.GetPath (), moved);
    EXPECT_EQ (second.Claim ((folder.Path () / "b.txt").wstring ()), ClaimOutcome::Gone);
    EXPECT_EQ (second.Claim (moved), ClaimOutcome::Busy);
    first.Release ();

    // Moving never replaces a file that is there.
    WriteFile (folder.Path () / "c.txt", "c");
    ASSERT_EQ (first.Claim ((folder.Path () / "c.txt").wstring ()), ClaimOutcome::Claimed);
    // The target still holds "b" from the move above. The refused move has to leave both files as
    // they were, which the two reads at the end confirm.
    EXPECT_FALSE (first.MoveTo (moved));
    first.Release ();
    EXPECT_EQ (ReadFile (folder.Path () / "moved" / "b.txt"), "b");
    EXPECT_EQ (ReadFile (folder.Path () / "c.txt"), "c");
}

// An entry whose folder was removed meanwhile (another run, an
// administrator) is gone like one removed by itself, and no failure.
TEST (ClaimedFile, AFileWhoseFolderHasGoneIsGoneWithNothingLogged)
{
    TempFolder folder;
    const auto outbox = folder.Path () / "Outbox";
    std::filesystem::create_directories (outbox / "Refused");
    WriteFile (outbox / "entry.txt", "e");
    WriteFile (outbox / "Refused" / "refused.txt", "r");
    std::filesystem::remove_all (outbox);
    CapturedLog log;
    ClaimedFile file;
    // The first path lacks its folder, the second also the folder above that one; both must count
    // as Gone and not as an error.
    for (const auto& path : {outbox / "entry.txt", outbox / "Refused" / "refused.txt"})
        EXPECT_EQ (file.Claim (path.wstring ()), ClaimOutcome::Gone) << path;
    EXPECT_EQ (log.Lines (), std::vector<std::string> {});
}

// What a caller gets wrong is refused and reported, and leaves nothing:
// a file made in a folder that is not there, a file removed or moved
// without a claim, a list that held names before.
TEST (ClaimedFile, MisusesAreRefusedAndReported)
{
    TempFolder folder;
    CapturedLog log;
    ClaimedFile file;
    // After the failed creation the object has an empty path and no open handle, so Remove and
    // MoveTo below are refused with handle == -1.
    EXPECT_FALSE (file.CreateDurably ((folder.Path () / "missing").wstring (), L"entry.txt", "e"));
    EXPECT_EQ (file.GetPath (), L"");
    EXPECT_FALSE (file.Remove ());
    EXPECT_FALSE (file.MoveTo ((folder.Path () / "moved.txt").wstring ()));
    // ListFolder must empty the list even when the folder has no entries to put in it.
    std::vector<FolderEntry> entries {FolderEntry {L"stale", true, 0}};
    ASSERT_TRUE (ListFolder (folder.WPath (), &entries));
    EXPECT_TRUE (entries.empty ()) << entries.size ();

    const std::vector<std::string> lines = log.Lines ();
    // The open's condition is each platform's own.
    const std::vector<std::pair<std::string, std::string>> expected {
        {"ERROR: ", "StickwellTool::ClaimedFile::CreateDurably"},
        {"ERROR: handle == -1; in file ", "StickwellTool::ClaimedFile::Remove"},
        {"ERROR: handle == -1; in file ", "StickwellTool::ClaimedFile::MoveTo"}};
    std::vector<std::string> errors;
    // An error can be followed by detail lines, so only the lines that begin an error are counted.
    std::copy_if (lines.begin (), lines.end (), std::back_inserter (errors),
                  [] (const std::string& line) { return line.starts_with ("ERROR: "); });
    // Has to stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ (errors.size (), expected.size ()) << testing::PrintToString (lines);
    for (size_t i = 0; i < expected.size (); ++i)
    {
        EXPECT_EQ (errors[i].rfind (expected[i].first, 0), 0u) << errors[i];
        EXPECT_TRUE (errors[i].ends_with (", function: " + expected[i].second)) << errors[i];
    }
    EXPECT_TRUE (Names (folder.WPath ()).empty ());
}

TEST (ClaimedFile, ReadsNothingOfAFileAboveTheLimit)
{
    TempFolder folder;
    // The limit of 100 is inclusive: 100 bytes are read in full, 101 are refused. An empty file is
    // read successfully and gives an empty text.
    for (const size_t size : {size_t {0}, size_t {100}, size_t {101}, size_t {5000}})
    {
        const auto path = folder.Path () / ("f" + std::to_string (size));
        WriteFile (path, std::string (size, 'x'));
        ClaimedFile file;
        ASSERT_EQ (file.Claim (path.wstring ()), ClaimOutcome::Claimed);
        // The old text must go in the refused cases too: for 101 bytes the result is empty,
        // neither "stale" nor the first 100 bytes.
        std::string content = "stale";
        bool tooLarge = false;
        EXPECT_EQ (file.Read (100, &content, &tooLarge), size <= 100) << size;
        EXPECT_EQ (tooLarge, size > 100) << size;
        EXPECT_EQ (content.size (), size <= 100 ? size : 0u) << size;
    }
}

TEST (ClaimedFile, FoldersAndLinksAreNoPlainFiles)
{
    TempFolder folder;
    std::filesystem::create_directory (folder.Path () / "folder");
    WriteFile (folder.Path () / "target.txt", "t");
    ClaimedFile file;
    EXPECT_EQ (file.Claim ((folder.Path () / "folder").wstring ()), ClaimOutcome::NotRegularFile);
    EXPECT_EQ (file.Claim ((folder.Path () / "missing").wstring ()), ClaimOutcome::Gone);

    // The form with an error code doesn't throw where links can't be made, for example on Windows
    // without the needed privilege; the link checks are then skipped.
    std::error_code error;
    std::filesystem::create_symlink (folder.Path () / "target.txt", folder.Path () / "link.txt", error);
    if (!error)
    {
        EXPECT_EQ (file.Claim ((folder.Path () / "link.txt").wstring ()), ClaimOutcome::NotRegularFile);
    }

    std::vector<FolderEntry> entries;
    ASSERT_TRUE (ListFolder (folder.WPath (), &entries));
    // A link is listed but not as a regular file, even though its target is one, so links are not
    // followed here.
    for (const FolderEntry& entry : entries)
        EXPECT_EQ (entry.isRegularFile, entry.name == L"target.txt") << entry.name.size ();
    // The folder and the target file, plus the link if it could be made.
    EXPECT_EQ (entries.size (), error ? 2u : 3u);
}

TEST (ClaimedFile, FoldersAreMadeWithWhatIsMissingAboveAndListedWithTheirTimes)
{
    TempFolder folder;
    const auto deep = folder.Path () / "a" / "b" / "c";
    ASSERT_TRUE (CreateFolderDurably (deep.wstring ()));
    EXPECT_TRUE (std::filesystem::is_directory (deep));
    // A folder that already exists counts as success, so callers need not check for it first.
    EXPECT_TRUE (CreateFolderDurably (deep.wstring ()));
    WriteFile (folder.Path () / "a" / "plain", "x");
    // "plain" is a file, so no folder can be made below it and the call has to fail.
    EXPECT_FALSE (CreateFolderDurably ((folder.Path () / "a" / "plain" / "d").wstring ()));

    // Written at 2001-09-09T01:46:40Z, 1,000,000,000 s after 1970.
    const auto old = folder.Path () / "old";
    WriteFile (old, "o");
    const std::chrono::sys_seconds written {std::chrono::seconds (1000000000)};
    // Set after the content is written, because writing would change the time again. The
    // conversion is needed since the epoch of file_clock is left to the implementation.
    std::filesystem::last_write_time (old, std::chrono::file_clock::from_sys (written));
    std::vector<FolderEntry> entries;
    ASSERT_TRUE (ListFolder (folder.WPath (), &entries));
    const auto found =
        std::find_if (entries.begin (), entries.end (), [] (const FolderEntry& e) { return e.name == L"old"; });
    ASSERT_NE (found, entries.end ());
    EXPECT_EQ (found->modifiedSeconds, 1000000000);

    // The pattern is ".tmp-" and exactly 16 lowercase hexadecimal digits. The refused names have
    // 15 digits, 17 digits, capitals, no leading dot and the letter g.
    EXPECT_TRUE (ClaimedFile::IsTemporaryName (L".tmp-0123456789abcdef"));
    for (const wchar_t* name : {L".tmp-0123456789abcde", L".tmp-0123456789abcdefa", L".tmp-0123456789ABCDEF",
                                L"tmp-0123456789abcdef", L".tmp-0123456789abcdeg"})
        EXPECT_FALSE (ClaimedFile::IsTemporaryName (name)) << name;
}
