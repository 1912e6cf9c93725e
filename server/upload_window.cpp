/*
 * Blocks are tracked by order alone: a reply belongs to the front of the queue of sent blocks, and
 * that block then counts as acknowledged or joins the set to send again.
 */
#include "server/upload_window.h"

UploadWindow::UploadWindow(int32_t prefix, std::size_t depth)
    : m_depth(depth == 0 ? 1 : depth), m_prefix(prefix)
{
}

void UploadWindow::Sent(int32_t index)
{
    m_onTheWay.push_back(index);
}

void UploadWindow::NotSent(int32_t index)
{
    m_again.insert(index);
}

bool UploadWindow::Acknowledged()
{
    if (m_onTheWay.empty())
        return false;
    const int32_t index = m_onTheWay.front();
    m_onTheWay.pop_front();
    if (index != m_prefix + 1) {
        if (index > m_prefix)
            m_beyond.insert(index);
        return false;
    }
    ++m_prefix;
    // With prefix 4, replies for 6 and 7 are held beyond the gap; once 5 is acknowledged, the
    // prefix steps to 5 and then on to 7.
    while (!m_beyond.empty() && *m_beyond.begin() == m_prefix + 1) {
        m_beyond.erase(m_beyond.begin());
        ++m_prefix;
    }
    return true;
}

void UploadWindow::Refused()
{
    if (m_onTheWay.empty())
        return;
    m_again.insert(m_onTheWay.front());
    m_onTheWay.pop_front();
}

void UploadWindow::Lost()
{
    m_again.insert(m_onTheWay.begin(), m_onTheWay.end());
    m_onTheWay.clear();
}

int32_t UploadWindow::TakeAgain()
{
    if (m_again.empty())
        return -1;
    const int32_t index = *m_again.begin();
    m_again.erase(m_again.begin());
    return index;
}
