"""What the viewer remembers: kept on the user's machine, per log where it belongs, bounded, replaced whole."""

import json
import os

import pytest

from nimbrel_reader.viewer import settings as viewer_settings
from nimbrel_reader.viewer.settings import Settings


def test_settings_survive_a_new_store_and_bookmarks_belong_to_their_log(tmp_path):
    a, b = tmp_path / "a.pml", tmp_path / "b.pml"
    a.write_bytes(b"a")
    b.write_bytes(b"bb")
    path = tmp_path / "conf" / "viewer.json"
    s = Settings(str(path))
    s.put(str(a), "columns", ["pid", "path"])
    s.put(str(a), "bookmarks", [{"event_index": 3}])
    s.put(str(b), "highlights", [{"field": "result", "value": "ACCESS DENIED", "color": "#ffd6d6"}])
    again = Settings(str(path))
    assert again.get(str(a)) == {"global": {"columns": ["pid", "path"], "highlights": [
        {"field": "result", "value": "ACCESS DENIED", "color": "#ffd6d6"}]}, "log": {"bookmarks": [{"event_index": 3}]}}
    assert again.get(str(b))["log"] == {}
    # private to its owner, and no temporary file left
    assert os.stat(path).st_mode & 0o777 == 0o600 and os.stat(path.parent).st_mode & 0o777 == 0o700
    assert os.listdir(path.parent) == ["viewer.json"]
    again.put(str(a), "columns", None)
    assert "columns" not in Settings(str(path)).get(str(a))["global"]


@pytest.mark.parametrize("key, value, message", [
    ("password", 1, "no setting"),
    ("filters", "x" * (viewer_settings.MAX_VALUE_BYTES + 1), "larger"),
])
def test_unknown_or_oversized_settings_are_refused(tmp_path, key, value, message):
    with pytest.raises(ValueError, match=message):
        Settings(str(tmp_path / "viewer.json")).put(str(tmp_path), key, value)


def test_a_damaged_file_starts_afresh_and_old_logs_are_forgotten(tmp_path, monkeypatch):
    path = tmp_path / "viewer.json"
    path.write_text("{not json")
    s = Settings(str(path))
    assert s.get("x") == {"global": {}, "log": {}}
    monkeypatch.setattr(viewer_settings, "MAX_LOGS", 3)
    for k in range(5):
        s.put(str(tmp_path / f"{k}.pml"), "bookmarks", [k])
    kept = json.loads(path.read_text())["logs"]
    assert len(kept) == 3 and s.get(str(tmp_path / "0.pml"))["log"] == {} and s.get(str(tmp_path / "4.pml"))["log"]


def test_the_default_file_is_under_the_users_config_folder(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    assert viewer_settings.default_path() == str(tmp_path / "nimbrel-reader" / "viewer.json")
