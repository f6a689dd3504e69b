"""XML answers are read as ElementTree reads them, with expat's defaults:
no DTD is loaded and no external entity is read."""
import xml.etree.ElementTree as ET

import pytest

FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]


def elementtree_rows(answer):
    """The records of a daily stock answer, read with ElementTree."""
    import pandas as pd
    root = ET.fromstring(answer.decode("gb2312"))
    result = root.find("DataResult")
    if result is None or len(result) == 0:
        return []
    rows = []
    for index in result.findall("CodeIndex"):
        for record in index.findall("Record"):
            row = {"ticker": index.get("Code")}
            for item in record.findall("Item"):
                if item.get("Id") == "5":
                    continue
                try:
                    text = item.find("Value").text
                    value = pd.Timestamp(text) if item.get("Id") == "1" else float(text)
                except Exception:
                    value = None
                row[FIELDS[IDS.index(item.get("Id"))]] = value
            rows.append(row)
    return rows


@pytest.fixture
def read(lq, stub_api, instrument):
    """read(answer): the records the stock request's daily handler keeps."""
    def go(answer):
        stub_api(answer)
        rows = []
        req = lq.StockBaseDataRequest(instrument("600000.XSHG"),
                                      data_fix_fn=lambda row, last_symbol_dict: rows.append(row) or row)
        req.set_start("20240315000000")
        req.set_end("20240315150000")
        req.handle_daily()
        return rows
    return go


DOCS = {
    "namespaced result": '<R xmlns:q="urn:q"><q:DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>1'
                         '</Value></Item></Record></CodeIndex></q:DataResult></R>',
    "default namespace": '<R xmlns="urn:q"><DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>1'
                         '</Value></Item></Record></CodeIndex></DataResult></R>',
    "namespaced attribute": '<R xmlns:q="urn:q"><DataResult><CodeIndex q:Code="1" Code="2"><Record><Item Id="7">'
                            '<Value>1</Value></Item></Record></CodeIndex></DataResult></R>',
    "second result": '<R><DataResult/><DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>1</Value>'
                     '</Item></Record></CodeIndex></DataResult></R>',
    "nested levels": '<R><X><DataResult><CodeIndex Code="9"/></DataResult></X><DataResult><X><CodeIndex Code="8"/>'
                     '</X><CodeIndex Code="1"><X><Record/></X><Record><X><Item Id="7"><Value>2</Value></Item></X>'
                     '<Item Id="11"><X><Value>3</Value></X></Item></Record></CodeIndex></DataResult></R>',
    "value text pieces": '<R><DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>1<!-- c -->2<?pi x?>3'
                         '</Value></Item><Item Id="11"><Value><![CDATA[4.5]]></Value></Item><Item Id="8"><Value>'
                         '&#49;&#x32;</Value></Item></Record></CodeIndex></DataResult></R>',
    "text before a child": '<R><DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>12<b>34</b>56</Value>'
                           '</Item><Item Id="11"><Value><b>7</b></Value></Item></Record></CodeIndex></DataResult></R>',
    "first value counts": '<R><DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>1</Value><Value>2</Value>'
                          '</Item></Record></CodeIndex></DataResult></R>',
    "entities and blanks": '<R><DataResult><CodeIndex Code="a&amp;b&#x4e2d;"><Record><Item Id="7"><Value>\n 5 \n'
                           '</Value></Item><Item Id="1"><Value>2024-03-15</Value></Item></Record></CodeIndex>'
                           '</DataResult></R>',
    "internal entity": '<!DOCTYPE R [<!ENTITY v "7.5">]><R><DataResult><CodeIndex Code="1"><Record><Item Id="7">'
                       '<Value>&v;</Value></Item></Record></CodeIndex></DataResult></R>',
    "chinese text": '<?xml version="1.0" encoding="GB2312"?><R><Head>行情</Head><DataResult><CodeIndex Code="中国">'
                    '<Record><Item Id="7"><Value>1</Value></Item></Record></CodeIndex></DataResult></R>',
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_documents_read_as_elementtree_reads_them(read, name):
    answer = DOCS[name].encode("gb2312")
    assert read(answer) == elementtree_rows(answer)


HOSTILE = {
    "external entity": '<!DOCTYPE R [<!ENTITY x SYSTEM "file://{path}">]><R><DataResult><CodeIndex Code="1">'
                       '<Record><Item Id="7"><Value>&x;</Value></Item></Record></CodeIndex></DataResult></R>',
    "external dtd": '<!DOCTYPE R SYSTEM "file://{path}"><R><DataResult><CodeIndex Code="1"><Record><Item Id="7">'
                    '<Value>&y;</Value></Item></Record></CodeIndex></DataResult></R>',
    "parameter entity": '<!DOCTYPE R [<!ENTITY % p SYSTEM "file://{path}"> %p;]><R><DataResult><CodeIndex Code="1">'
                        '<Record><Item Id="7"><Value>&y;</Value></Item></Record></CodeIndex></DataResult></R>',
    "entity expansion": '<!DOCTYPE R [<!ENTITY a "aaaaaaaaaa">' + "".join(
        '<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(8)) +
        ']><R><DataResult><CodeIndex Code="&i;"/></DataResult></R>',
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_nothing_outside_the_answer_is_read(read, tmp_path, name):
    secret = tmp_path / "secret.dtd"
    secret.write_text('<!ENTITY y "LEAKED">')
    answer = HOSTILE[name].replace("{path}", str(secret)).encode("gb2312")
    try:
        want = elementtree_rows(answer)
    except ET.ParseError as exc:
        with pytest.raises(ET.ParseError) as info:
            read(answer)
        assert (info.value.code, str(info.value)) == (exc.code, str(exc))
    else:
        got = read(answer)
        assert got == want
        assert "LEAKED" not in repr(got)


@pytest.mark.parametrize("name", ["中" * 40, "a" + "中" * 40, "ab" + "中" * 40, "x" * 120, "é" * 60, "中é" * 20])
def test_long_undefined_entity_is_a_parse_error(read, name):
    # An entity the document may define outside it: ElementTree names at most 100
    # bytes of it; the reader cuts where a character starts, where ElementTree
    # shows a replacement character for the split one.
    answer = ('<!DOCTYPE R SYSTEM "file:///nonexistent.dtd"><R><DataResult><CodeIndex Code="1"><Record>'
              '<Item Id="7"><Value>&%s;</Value></Item></Record></CodeIndex></DataResult></R>' % name).encode("gb2312")
    with pytest.raises(ET.ParseError) as want:
        ET.fromstring(answer.decode("gb2312"))
    with pytest.raises(ET.ParseError) as got:
        read(answer)
    assert got.value.code == want.value.code == 11
    assert got.value.position == want.value.position
    assert str(got.value) == str(want.value).replace("\ufffd", "")
