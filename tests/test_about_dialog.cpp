// Tests of the about dialog: its heading block, the notices file and the optional update button.
#include <vector>

// Qt
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

// ours
#include "foundation/i18n.h"
#include "foundation/version.h"
#include "support/test_util.h"
#include "ui/about_dialog.h"
#include "ui/ui.h"

namespace {

using namespace brisora;
using ui::AboutDialog;

// Builds the about dialog over a temporary assets folder and reads its texts back through its
// child widgets. SetUp points the global ui::ASSETS_DIR at that folder and TearDown restores the
// earlier value, so a test can choose the notices by writing a file there before it makes a
// dialog.
class About : public ::testing::Test {
protected:
    test::TempDir dir;
    // Initialised when the fixture is constructed, before SetUp runs, so it holds the value from
    // before the swap.
    QString old = ui::ASSETS_DIR;
    void SetUp() override {
        i18n::set_language("en");
        ui::ASSETS_DIR = QString::fromStdString(dir.path().string());
    }
    void TearDown() override { ui::ASSETS_DIR = old; }

    static QString notices(const AboutDialog& d) { return d.findChild<QPlainTextEdit*>()->toPlainText(); }
    static QString heading_text(const AboutDialog& d) {
        // The label holds rich text; passing it through a document drops the tags and decodes the
        // entities, leaving the text a reader sees.
        QTextDocument doc;
        doc.setHtml(d.findChildren<QLabel*>().first()->text());
        return doc.toPlainText();
    }
};

TEST_F(About, NoticesComeFromTheAssetsFolderOrTheFallback) {
    {
        AboutDialog d(QStringLiteral("Running on the processor"));
        EXPECT_EQ(notices(d), QStringLiteral("(notices file missing)"));
        EXPECT_EQ(d.windowTitle(), QStringLiteral("About Brisora"));
        EXPECT_EQ(d.size(), QSize(640, 520));
    }
    // An empty file counts as present: the notices are then empty, not the fallback text.
    test::write_file(dir / "THIRD_PARTY_LICENSES.txt", "");
    {
        AboutDialog d(QStringLiteral("Running on the processor"));
        EXPECT_EQ(notices(d), QString());
    }
    // The angle brackets must survive as plain text. The bytes FF FE are not valid UTF-8; the
    // checks fix the text on both sides of them but not what replaces them.
    test::write_file(dir / "THIRD_PARTY_LICENSES.txt", "Qt <LGPL-3> & friends\n\xff\xfe end");
    {
        AboutDialog d(QStringLiteral("x"));
        EXPECT_TRUE(notices(d).startsWith(QStringLiteral("Qt <LGPL-3> & friends\n")));
        EXPECT_TRUE(notices(d).endsWith(QStringLiteral(" end")));
    }
}

TEST_F(About, HeadingShowsVersionBuildAndTheEngineLineLiterally) {
    // Put into the heading unescaped, <A&B> would be read as a tag and vanish from the plain text.
    AboutDialog d(QStringLiteral("Card <A&B>"));
    const QString text = heading_text(d);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Brisora ") + QString::fromUtf8(APP_VERSION))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Build of ") + QString::fromUtf8(BUILD_DATE) + QStringLiteral(".")));
    EXPECT_TRUE(text.contains(QStringLiteral("Card <A&B>"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(i18n::tr("about.tagline"))));
}

TEST_F(About, UpdateButtonOnlyWithACallbackAndEachClickCallsIt) {
    {
        AboutDialog d(QStringLiteral("x"));
        EXPECT_EQ(d.check_updates_btn, nullptr);
        EXPECT_EQ(d.findChild<QDialogButtonBox*>()->buttons().size(), 1);  // Close alone
    }
    // The callback refers to this list, so it is declared before the dialog and outlives it.
    std::vector<AboutDialog*> calls;
    AboutDialog d(QStringLiteral("x"), nullptr, [&](AboutDialog* dialog) { calls.push_back(dialog); });
    ASSERT_NE(d.check_updates_btn, nullptr);
    d.show();
    EXPECT_EQ(d.check_updates_btn->text(), QStringLiteral("Check for updates…"));
    EXPECT_TRUE(d.check_updates_btn->toolTip().startsWith(QStringLiteral("<div style=\"max-width:280px;\">")));
    QTest::mouseClick(d.check_updates_btn, Qt::LeftButton);
    QTest::mouseClick(d.check_updates_btn, Qt::LeftButton);
    // Two clicks give two entries, both the address of the dialog that was clicked.
    EXPECT_EQ(calls, (std::vector<AboutDialog*>{&d, &d}));
}

TEST_F(About, CloseRejectsTheDialog) {
    AboutDialog d(QStringLiteral("x"));
    d.show();
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

}  // namespace
