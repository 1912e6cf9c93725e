/*
 * Decides which folders are scanned and which of their files the type filter leaves out.
 * FilterOffFolder cuts the filter text out of a folder's rule, and IsFilteredByType then holds
 * each file's type against that text. The text is a list of patterns ended by commas, and the
 * tests for "*.*," rely on that last comma.
 */
#include "operations/file_filter.h"

#include "catalogue/folder_manager.h"

namespace
{

std::u16string_view Trim(std::u16string_view text)
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);
    return text;
}

// Whether one pattern of the list names the type.
bool PatternMatches(std::u16string_view pattern, std::u16string_view type)
{
    if (pattern == u"*.*")
        return true;
    // The two extra characters are "*.", so "*.doc" (5) fits "doc" (3). The comparison is exact,
    // so "*.doc" does not name "DOC".
    if (type.empty() || pattern.size() != type.size() + 2 || pattern.substr(0, 2) != u"*.")
        return false;
    return pattern.substr(2) == type;
}

bool ListNamesType(std::u16string_view filterText, std::u16string_view type)
{
    while (!filterText.empty()) {
        const size_t comma = filterText.find(u',');
        const std::u16string_view pattern = Trim(filterText.substr(0, comma));
        if (PatternMatches(pattern, type))
            return true;
        if (comma == std::u16string_view::npos)
            break;
        filterText.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

std::u16string Util_FilterTextOfRule(std::u16string_view rule)
{
    // A missing bracket counts as position -1.
    const long open =
        rule.rfind(u'(') == std::u16string_view::npos ? -1 : static_cast<long>(rule.rfind(u'('));
    const long close =
        rule.rfind(u')') == std::u16string_view::npos ? -1 : static_cast<long>(rule.rfind(u')'));
    std::u16string text;
    // "(*.doc)" has its brackets at 0 and 6, giving 5 characters. With no brackets the count is -1
    // and the result is just ",".
    const long count = close - open - 1;
    if (count > 0)
        text =
            std::u16string(rule.substr(static_cast<size_t>(open + 1), static_cast<size_t>(count)));
    text += u',';
    return text;
}

int FilterOffFolder(const CBackupFolderInfo& folder, std::u16string& filterText)
{
    if (folder.m_dwCheckFlag == kFolderUnchecked)
        return 0;
    filterText = Util_FilterTextOfRule(folder.m_strFilterRule);
    // Only this exact text skips the folder. With "*.*,*.doc," it is still scanned, and
    // IsFilteredByType drops its files one by one.
    if (folder.m_dwFilterRuleFlag == kFilterAllButListed && filterText == u"*.*,")
        return 0;
    return 1;
}

std::u16string_view Util_FileType(std::u16string_view fileName)
{
    const size_t dot = fileName.rfind(u'.');
    // ".profile" has no type, while "a.tar.gz" has the type "gz".
    if (dot == std::u16string_view::npos || dot == 0)
        return {};
    return fileName.substr(dot + 1);
}

bool IsFilteredByType(uint32_t filterRuleFlag, std::u16string_view filterText,
                      std::u16string_view fullPath)
{
    // The name is cut off first, so that a dot in a folder's name, as in "/a.b/c", is not taken
    // for the start of a type.
    const size_t slash = fullPath.rfind(u'/');
    const std::u16string_view name =
        slash == std::u16string_view::npos ? fullPath : fullPath.substr(slash + 1);
    const std::u16string_view type = Util_FileType(name);
    switch (filterRuleFlag) {
    case kFilterOnlyListed:
        if (filterText == u"*.*," || type.empty())
            return false;
        return !ListNamesType(filterText, type);
    case kFilterAllButListed:
        // A file without a type is dropped here only by "*.*", as no other pattern matches an
        // empty type.
        return ListNamesType(filterText, type);
    default:
        return false;
    }
}
