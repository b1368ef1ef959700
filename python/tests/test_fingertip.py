"""What a fingertip feels, through the zentile_emulator fixture of zentile.pytest_plugin."""

import math

import pytest

import zentile


def textured_sprite(ctx, view, position, size, width, samples, *, theta=0.0, pivot=(0.0, 0.0)):
    texture = zentile.Texture.from_bytes(ctx, width, len(samples) // width, bytes(samples))
    material = zentile.Material(ctx)
    material.slots[0].texture = texture
    sprite = zentile.Sprite(ctx)
    sprite.position = position
    sprite.size = size
    sprite.set_rotation(theta, pivot=pivot)
    sprite.material = material
    view.sprites.add(sprite)
    return sprite, material, texture


def test_a_button_and_a_slider_feel_as_laid_out(zentile_emulator):
    with zentile.open() as ctx:
        view = zentile.View(ctx)
        view.position = (10.0, 20.0)
        view.size = (320, 240)
        button, material, texture = textured_sprite(ctx, view, (100.0, 50.0), (40, 40), 1, [200])
        # 256 units wide, one texel per unit: 0 on the left to 255 on the right.
        slider, _, _ = textured_sprite(ctx, view, (20.0, 150.0), (256, 20), 256, range(256))

        felt = zentile_emulator.feel(120, 80)  # desktop coordinates
        assert (felt.view, felt.sprite, felt.material) == (view.handle, button.handle,
                                                           material.handle)
        assert (felt.s, felt.t) == (0.25, 0.25)
        assert len(felt.slots) == 1 and felt.slots[0].texture == texture.handle
        assert felt.sample() == 200 and felt.slots[0].texel == (0, 0)

        swipe = zentile_emulator.swipe([(30.5, 180.0), (285.5, 180.0)])
        assert swipe.samples() == list(range(256))
        assert set(swipe.sprites()) == {slider.handle}

        # Outside the view nothing is felt; the scene follows the application.
        assert zentile_emulator.feel(5, 5).view is None
        view.position = (0.0, 0.0)
        assert zentile_emulator.feel(5, 5).view == view.handle
        assert zentile_emulator.scene().view(view.handle).position == (0.0, 0.0)


def test_a_turned_sprite_is_felt_where_it_is_drawn(zentile_emulator):
    with zentile.open() as ctx:
        view = zentile.View(ctx)
        view.size = (200, 200)
        # Left half black, right half white, turned a quarter counter-clockwise about its
        # centre (50, 50): the white half faces up the screen.
        sprite, _, _ = textured_sprite(ctx, view, (50.0, 50.0), (100, 100), 2, [0, 255],
                                       theta=math.pi / 2, pivot=(50.0, 50.0))
        up = zentile_emulator.feel(100, 60)
        down = zentile_emulator.feel(100, 140)
        assert (up.sprite, up.sample(), down.sample()) == (sprite.handle, 255, 0)
        assert up.s == pytest.approx(0.9) and up.t == pytest.approx(0.5)


def test_refused_points_raise_value_error(zentile_emulator):
    with pytest.raises(ValueError, match="finite"):
        zentile_emulator.feel(math.nan, 0)
    with pytest.raises(ValueError, match="2 points"):
        zentile_emulator.swipe([(0, 0)])
    with pytest.raises(ValueError, match="positive"):
        zentile_emulator.swipe([(0, 0), (1, 1)], step=0)
