// The crop and trim dialogs the photo list opens, run as the window runs them.

#include <filesystem>
#include <functional>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/window.h"
#include "support/window_fixture.h"
#include "ui/crop_dialog.h"
#include "ui/trim_dialog.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;

class FramingTest : public test::WindowFixture {};

// Acts on the next modal dialog of type D once it shows, as a user would.
template <typename D> void on_next_dialog(std::function<void(D&)> act) {
    QTimer::singleShot(20, [act] {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget()))
            act(*dialog);
        else
            on_next_dialog<D>(act);
    });
}

QString write_photo(const fs::path& path, int w, int h) {
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(QColor(120, 90, 60));
    const QString name = QString::fromStdString(path.string());
    EXPECT_TRUE(image.save(name, "JPG", 95));
    return name;
}

TEST_F(FramingTest, TheCropDialogOpensOverTheWindowAndItsAnswerIsStored) {
    make();
    const QString p = write_photo(dir.path() / "p.jpg", 80, 60);
    w().add_photos({p});
    settle();

    // Cancelled: nothing stored.
    bool seen = false;
    on_next_dialog<ui::CropDialog>([&](ui::CropDialog& d) {
        seen = true;
        EXPECT_EQ(d.parentWidget(), &w());
        EXPECT_TRUE(d.windowTitle().contains("p.jpg")) << d.windowTitle().toStdString();
        d._turn(1);
        d.reject();
    });
    w()._edit_photo(p);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(w().edits.contains(p));

    // Accepted after a quarter turn: the framing is the item's and its size turns.
    on_next_dialog<ui::CropDialog>([](ui::CropDialog& d) {
        d._turn(1);
        d.accept();
    });
    w()._edit_photo(p);
    EXPECT_EQ(w().edits.value(p).quarter(), 1);
    EXPECT_EQ(w()._source_size(p), std::pair(60, 80));
}

TEST_F(FramingTest, APreviewTheDialogCannotShowIsMetWithAMessage) {
    make();
    QStringList texts;
    test::answer_next_box(QMessageBox::Ok, &texts);
    EXPECT_FALSE(w()._crop_dialog(Array(), {10, 10}, edits::NONE, {}, "x.jpg").has_value());
    EXPECT_EQ(texts, QStringList({qtr("add.edit_failed")}));
}

TEST_F(FramingTest, TheTrimDialogAnswersWithItsStretchOrNothing) {
    make();
    video_io::VideoInfo info;
    info.path = (dir.path() / "none.mp4").string();  // no file: the preview stays empty
    info.width = 320;
    info.height = 240;
    info.fps = 25.0;
    info.duration = 30.0;

    std::optional<video_io::Trim> shown;
    on_next_dialog<ui::TrimDialog>([&](ui::TrimDialog& d) {
        EXPECT_EQ(d.parentWidget(), &w());
        d.ten_seconds();
        shown = d.trim();
        d.accept();
    });
    const auto accepted = w()._trim_dialog(info, std::nullopt, "a.mp4");
    ASSERT_TRUE(accepted.has_value());
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*accepted, shown);

    on_next_dialog<ui::TrimDialog>([](ui::TrimDialog& d) { d.reject(); });
    EXPECT_FALSE(w()._trim_dialog(info, video_io::Trim{1.0, 5.0}, "a.mp4").has_value());
}

}  // namespace
}  // namespace brisora
